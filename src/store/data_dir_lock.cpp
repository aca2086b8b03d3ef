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

// The process id the holder wrote, or "" when there is none to read yet.
std::string holderOf(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string_view text = trimAsciiSpace(std::string_view(buf, static_cast<size_t>(n)));
  for (char c : text) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(text);
}

// True when path names the very file open at fd (not a link to it, not a new file put in
// its place).
bool namesFile(const std::string& path, int fd) {
  struct stat byPath {
  }, byFd{};
  if (::lstat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
  return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

}  // namespace

Result<std::unique_ptr<DataDirLock>> DataDirLock::acquire(const DataDir& dir) {
  if (Error err = makeDirs(dir.root())) return err;
  const std::string path = dir.lockFile();
  for (int attempt = 0;; ++attempt) {
    // Not inherited by child processes (gpg and its agent): the lock ends with this process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno(errno, "open " + path);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int code = errno;
      if (code != EWOULDBLOCK) {
        ::close(fd);
        return Error::fromErrno(code, "lock " + path);
      }
      const std::string holder = holderOf(fd);
      ::close(fd);
      return Error(ErrorCode::kBusy, "data directory " + dir.root() + " is in use by " +
                                         (holder.empty() ? std::string("another process") : "process " + holder));
    }
    // The file may have been removed (or replaced) between the open and the lock, by a
    // holder cleaning up: a lock on a file no path names keeps nobody out. Take the file
    // the path names now instead.
    if (!namesFile(path, fd)) {
      ::close(fd);
      if (attempt < 10) continue;
      return Error(ErrorCode::kBusy, "lock " + path + ": the file keeps being replaced");
    }
    return finishAcquire(fd, path, dir.root());
  }
}

Result<std::unique_ptr<DataDirLock>> DataDirLock::finishAcquire(int fd, const std::string& path,
                                                                const std::string& root) {
  // Held: record who holds it, for the error another process will show.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int code = errno;
    ::close(fd);
    return Error::fromErrno(code, "write " + path);
  }
  return std::unique_ptr<DataDirLock>(new DataDirLock(fd, path, root));
}

DataDirLock::~DataDirLock() { ::close(fd_); }

Error DataDirLock::held() const {
  if (namesFile(path_, fd_)) return Error();
  return Error(ErrorCode::kBusy, "the lock file " + path_ +
                                     " was removed or replaced while this process held it: "
                                     "another process may be writing " +
                                     root_);
}

}  // namespace kestrel
