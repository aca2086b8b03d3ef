#include "store/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

Result<std::unique_ptr<DataDirLock>> DataDirLock::acquire(const DataDir& dir) {
  if (Error err = makeDirs(dir.root())) return err;
  const std::string path = dir.lockFile();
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
  // Held: record who holds it, for the error another process will show.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int code = errno;
    ::close(fd);
    return Error::fromErrno(code, "write " + path);
  }
  return std::unique_ptr<DataDirLock>(new DataDirLock(fd));
}

DataDirLock::~DataDirLock() { ::close(fd_); }

}  // namespace kestrel
