// The wallet file, and the atomic writer through which every file is written.
#include "core/wallet.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/hash.h"
#include "core/json.h"

namespace kestrel {

namespace {

// Creates, loads and stores the wallet file, and supplies the file helpers beneath it. Loading
// reads the whole file, decodes it and checks that the keys and address agree. Saving indents the
// JSON and goes through writeAtomic, which fills and syncs a neighbouring ".new" file before
// renaming it over the target, so a reader sees either the old content or the new. Both the wallet
// and any directories created for it are accessible to the owner only.
constexpr const char* kWalletType = "ED25519-TESTNET-ONLY";

// Closes the descriptor on every return path unless release() has handed it back.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// "a/b.json" gives "a", "/b.json" gives "/", and a bare name gives the empty string, which syncDir
// treats as the current directory and makeDirs as nothing to do.
std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error decodeWallet(std::string_view bytes, WalletFile& w) {
  auto parsed = json::parse(bytes);
  if (parsed.err) return parsed.err;
  json::Decoder d;
  // The order must match the name list below, since the index passed to the callback picks the
  // target.
  std::string* fields[] = {&w.Type, &w.PublicKey, &w.PrivateKey, &w.Address};
  Error shape = json::forEachField(parsed.value, {"type", "public_key", "private_key", "address"},
                                   [&](size_t index, const json::Value& m) { d.readText(m, *fields[index]); });
  return shape ? shape : d.error();
}

// Flushes a directory entry change (a rename) to disk. File systems that cannot sync a
// directory report EINVAL, which is not a failure of the write.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + dir);
  FdCloser closer(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Error::fromErrno(errno, "sync " + dir);
  return Error();
}

}  // namespace

std::string encodeWallet(const WalletFile& w) {
  std::string out;
  out.append("{\"type\":");
  json::appendString(out, w.Type);
  out.append(",\"public_key\":");
  json::appendString(out, w.PublicKey);
  out.append(",\"private_key\":");
  json::appendString(out, w.PrivateKey);
  out.append(",\"address\":");
  json::appendString(out, w.Address);
  out.push_back('}');
  return out;
}

Result<WalletFile> createWallet(const std::string& path) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Error("ed25519: key generation failed");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  unsigned char priv[64];
  // These go in as buffer capacities and come back as the lengths written. The public key lands
  // right behind the seed, which gives the 64-byte layout loadWallet expects.
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), priv + 32, &pubLen) != 1 || seedLen != 32 || pubLen != 32) {
    return Error("ed25519: key generation failed");
  }
  WalletFile w;
  w.Type = kWalletType;
  w.PublicKey = toHex(priv + 32, 32);
  w.PrivateKey = toHex(priv, 64);
  w.Address = owner(std::string_view(reinterpret_cast<const char*>(priv + 32), 32));
  OPENSSL_cleanse(priv, sizeof priv);
  // The record is returned only once it is on disk, so a caller never gets a key that failed to
  // save.
  if (Error err = savePrivateJSON(path, encodeWallet(w))) return err;
  return w;
}

Result<WalletFile> loadWallet(const std::string& path) {
  auto bytes = readFile(path);
  if (bytes.err) return bytes.err;
  WalletFile w;
  if (Error err = decodeWallet(bytes.value, w)) return err;
  std::string priv;
  if (!fromHex(w.PrivateKey, priv) || priv.size() != 64) return Error("wallet private key damaged");
  // Bytes 32 to 63 of the private key are the public key, from which the other two fields are
  // confirmed.
  const std::string_view pub = std::string_view(priv).substr(32);
  if (toHex(reinterpret_cast<const unsigned char*>(pub.data()), pub.size()) != w.PublicKey ||
      owner(pub) != w.Address) {
    return Error("wallet public key or address mismatch");
  }
  return w;
}

Result<WalletFile> loadOrCreateWallet(const std::string& path, bool& created) {
  created = false;
  Result<WalletFile> wallet = loadWallet(path);
  // Only a missing file leads to creation. A damaged or unreadable wallet is returned as an error,
  // because creating one would replace the existing file and its key.
  if (!wallet.err || !wallet.err.notFound()) return wallet;
  wallet = createWallet(path);
  created = !wallet.err;
  return wallet;
}

Error savePrivateJSON(const std::string& path, std::string_view canonicalJSON) {
  return writeAtomic(path, json::indent(canonicalJSON), 0600);
}

// Creates missing ancestors first by recursion: for "a/b/c" with only "a" present, it makes "a/b"
// and then "a/b/c". An empty path succeeds at once.
Error makeDirs(const std::string& path) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno(ENOTDIR, "mkdir " + path);
  }
  // With a trailing slash, parentDir("a/b/") would return "a/b" itself instead of "a".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = parentDir(trimmed);
  // The root is its own parent, so the comparison ends the recursion there.
  if (!parent.empty() && parent != trimmed) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    // Saved first, because the stat below may overwrite errno.
    const int code = errno;
    // Lost a race with another creator: fine when a directory now stands there.
    if (code == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno(code, "mkdir " + trimmed);
  }
  return Error();
}

Error writeAtomic(const std::string& path, std::string_view data, unsigned permission) {
  const std::string dir = parentDir(path);
  if (Error err = makeDirs(dir)) return err;
  // Placed beside the target so that the rename stays within one directory and can replace the
  // file in a single step. Two writers of the same path would share this name, so callers must not
  // overlap.
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(permission));
  if (fd < 0) return Error::fromErrno(errno, "open " + tmp);
  FdCloser closer(fd);
  // A ".new" file left behind by an earlier writer keeps its mode on open; reset it.
  if (::fchmod(fd, static_cast<mode_t>(permission)) != 0) return Error::fromErrno(errno, "chmod " + tmp);
  size_t done = 0;
  // A write may accept only part of the data, so the loop continues from done; an interrupted call
  // is simply retried.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return Error::fromErrno(errno, "sync " + tmp);
  // Released before closing, so the destructor does not close the same descriptor number again.
  // The result is checked because close can report a late write error.
  if (::close(closer.release()) != 0) return Error::fromErrno(errno, "close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::fromErrno(errno, "rename " + tmp + " " + path);
  // The target is already replaced by now, so an error here means the rename may not survive a
  // crash, not that the old content is still in place.
  return syncDir(dir);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + path);
  FdCloser closer(fd);
  std::string out;
  struct stat st;
  // The size is only a hint to save reallocations; the loop reads until end of file, so a failed
  // fstat or a file that changes size does no harm.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kestrel
