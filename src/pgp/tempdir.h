// Throw-away working directories for key material that comes from outside, and the file
// writer the OpenPGP code uses inside them. Not thread-safe per object; separate
// objects may be used from separate threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// A private directory under the platform's temporary area, named prefix + a random part,
// removed with all its content when the object is destroyed (or on remove()).
class ScopedTempDir {
 public:
  ScopedTempDir() = default;
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Creates the directory (mode 0700, absolute path). Call at most once per object.
  Error create(std::string_view prefix);
  // Creates <dir>/<name> as an empty GnuPG home (0700) whose configuration keeps gpg
  // from starting a gpg-agent there: nothing in a throw-away home needs a secret key,
  // and an agent would outlive the directory.
  Result<std::string> makeThrowawayHome(std::string_view name);
  // <dir>/<name>.
  std::string join(std::string_view name) const;
  const std::string& path() const { return path_; }
  // Removes the directory now; further calls do nothing.
  void remove();

 private:
  std::string path_;
};

// The temporary area: $TMPDIR when set and non-empty, else "/tmp", made absolute.
std::string tempArea();
// Writes data to a new file at path with mode 0600 (fails when the file exists). Files
// in a throw-away directory are read back with readFile (store/file.h).
Error writePrivateFile(const std::string& path, std::string_view data);

}  // namespace kestrel
