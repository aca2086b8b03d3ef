#include "store/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "store/file.h"

namespace kestrel {

namespace {

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// flock without waiting; 0, or the errno.
int lockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The process id in the lock file at path, or "" when there is none to read. Read as any
// file of the directory is: never waiting on it, never more than a few bytes.
std::string holderAt(const std::string& path) {
  Result<std::string> text = readFileCapped(path, {.maxBytes = 64});
  if (!text.ok()) return "";
  std::string_view id = trimAsciiSpace(text.value);
  if (id.empty()) return "";
  for (char c : id) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(id);
}

Error inUse(const DataDir& dir) {
  const std::string holder = holderAt(dir.lockFile());
  return Error(ErrorCode::kBusy, "data directory " + dir.root() + " is in use by " +
                                     (holder.empty() ? std::string("another process") : "process " + holder));
}

// True when path names the very file or directory open at fd (not a new one put in its
// place; for a file, not a link to it either).
bool names(const std::string& path, int fd, bool followLink = false) {
  struct stat byPath {
  }, byFd{};
  const int rc = followLink ? ::stat(path.c_str(), &byPath) : ::lstat(path.c_str(), &byPath);
  if (rc != 0 || ::fstat(fd, &byFd) != 0) return false;
  return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

}  // namespace

Result<std::unique_ptr<DataDirLock>> DataDirLock::acquire(const DataDir& dir) {
  if (Error err = makeDirs(dir.root())) return err;
  // Not inherited by child processes (gpg and its agent): the lock ends with this process.
  Fd dirFd(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Error::fromErrno(errno, "open " + dir.root());
  if (const int code = lockNow(dirFd.get())) {
    if (code == EWOULDBLOCK) return inUse(dir);
    return Error::fromErrno(code, "lock " + dir.root());
  }
  // The lock file, for people and for builds that lock only it. Opened without following a
  // link or waiting on a pipe; it must be a regular file.
  const std::string path = dir.lockFile();
  for (int attempt = 0;; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Error::fromErrno(errno, "open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path);
    if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalid, path + ": not a regular file: move it away");
    if (const int code = lockNow(fd.get())) {
      if (code == EWOULDBLOCK) return inUse(dir);
      return Error::fromErrno(code, "lock " + path);
    }
    // Removed or replaced between the open and the lock (by an older build cleaning up):
    // take the file the path names now instead.
    if (!names(path, fd.get())) {
      if (attempt < 10) continue;
      return Error(ErrorCode::kBusy, "lock " + path + ": the file keeps being replaced");
    }
    // Held: record who holds it, for the error another process will show.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      return Error::fromErrno(errno, "write " + path);
    }
    const int dirHeld = dirFd.release();
    return std::unique_ptr<DataDirLock>(new DataDirLock(dirHeld, fd.release(), path, dir.root()));
  }
}

DataDirLock::~DataDirLock() {
  ::close(fd_);
  ::close(dirFd_);
}

Error DataDirLock::held() const {
  // The directory may be given through a link.
  if (!names(root_, dirFd_, true)) {
    return Error(ErrorCode::kBusy, "the data directory " + root_ + " was moved or removed while this process held it");
  }
  if (!names(path_, fd_)) {
    return Error(ErrorCode::kBusy,
                 "the lock file " + path_ + " was removed or replaced while this process held " + root_);
  }
  return Error();
}

}  // namespace kestrel
