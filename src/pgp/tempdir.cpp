/*
 * Creates uniquely named private directories, fills them with files and GnuPG homes, and deletes
 * the whole tree when the owning object goes away. create() must succeed before join() or
 * makeThrowawayHome() is used, because both build on path_. That field is empty until then and
 * again after remove(), which tells remove() whether there is anything to delete.
 */
#include "pgp/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrel {

namespace fs = std::filesystem;

std::string tempArea() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  // A relative $TMPDIR such as "tmp" becomes "/srv/tmp" when the working directory is /srv, so a
  // later change of directory does not matter.
  if (dir[0] != '/') {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (!ec) dir = abs.string();
  }
  return dir;
}

ScopedTempDir::~ScopedTempDir() { remove(); }

Error ScopedTempDir::create(std::string_view prefix) {
  std::string base = tempArea();
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // On failure path_ stays empty, so the destructor deletes nothing.
  if (::mkdtemp(buf.data()) == nullptr) {
    return Error::fromErrno(errno, "mkdirtemp " + pattern);
  }
  path_ = buf.data();  // mkdtemp creates it with mode 0700
  return Error();
}

Result<std::string> ScopedTempDir::makeThrowawayHome(std::string_view name) {
  std::string home = join(name);
  if (::mkdir(home.c_str(), 0700) != 0) return Error::fromErrno(errno, "mkdir " + home);
  if (Error e = writePrivateFile(home + "/gpg.conf", "no-autostart\n")) return e;
  return home;
}

std::string ScopedTempDir::join(std::string_view name) const { return path_ + "/" + std::string(name); }

void ScopedTempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

Error writePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::fromErrno(errno, "open " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write error is saved first.
      int code = errno;
      ::close(fd);
      return Error::fromErrno(code, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Error::fromErrno(errno, "close " + path);
  return Error();
}

}  // namespace kestrel
