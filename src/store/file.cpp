// Durable file writes and whole-file reads, through which every file of a data directory
// is written and read.
#include "store/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "consensus/json.h"

namespace kestrel {

namespace {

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

std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

// What stands at a path instead of a file, for the error that refuses it.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

}  // namespace

Error savePrivateJSON(const std::string& path, std::string_view canonicalJSON) {
  return writeAtomic(path, json::indent(canonicalJSON), 0600);
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno(ENOTDIR, "mkdir " + path);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = parentDir(trimmed);
  if (!parent.empty() && parent != trimmed) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    const int code = errno;
    // Lost a race with another creator: fine when a directory now stands there.
    if (code == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno(code, "mkdir " + trimmed);
  }
  return Error();
}

Error writeAll(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write " + name);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error writeAtomic(const std::string& path, std::string_view data, unsigned permission) {
  return writeAtomicWith(path, permission, [&](int fd) { return writeAll(fd, data, path + ".new"); });
}

Error writeAtomicWith(const std::string& path, unsigned permission, const std::function<Error(int fd)>& fill) {
  const std::string dir = parentDir(path);
  if (Error err = makeDirs(dir)) return err;
  const std::string tmp = path + ".new";
  // Whatever stands at the temporary name (a file left by an interrupted writer, or a
  // planted symbolic link) is removed, never written through: the temporary file is
  // always a new one, and a link put back in between makes the open fail.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::fromErrno(errno, "remove " + tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(permission));
  if (fd < 0) return Error::fromErrno(errno, "open " + tmp);
  FdCloser closer(fd);
  // A write that fails (a full disk most often) takes its partial temporary file away: it
  // would hold the space that the next attempt needs. A complete one stays when only the
  // rename fails.
  struct RemovePartial {
    const std::string& tmp;
    bool complete = false;
    ~RemovePartial() {
      if (!complete) ::unlink(tmp.c_str());
    }
  } cleanup{tmp};
  // The process umask narrows the mode given to open; set exactly the one asked for.
  if (::fchmod(fd, static_cast<mode_t>(permission)) != 0) return Error::fromErrno(errno, "chmod " + tmp);
  if (Error err = fill(fd)) return err;
  if (::fsync(fd) != 0) return Error::fromErrno(errno, "sync " + tmp);
  if (::close(closer.release()) != 0) return Error::fromErrno(errno, "close " + tmp);
  cleanup.complete = true;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::fromErrno(errno, "rename " + tmp + " " + path);
  return syncDir(dir);
}

Error namedDecodeError(const std::string& path, const Error& err, std::string_view advice) {
  return Error::wrap(path + ": " + err.message() + " (" + std::string(advice) + ")", err);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + path);
  FdCloser closer(fd);
  std::string out;
  struct stat st;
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

namespace {

Error tooLargeError(const std::string& path, size_t maxBytes) {
  return Error(ErrorCode::kInvalid, path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace

Result<int> openFileCapped(const std::string& path, FileLimits limits) {
  // O_NONBLOCK: opening a FIFO with no writer (or a device) returns at once instead of
  // waiting; what it is is then told by fstat, before anything is read.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (limits.followFinalLink ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP && !limits.followFinalLink) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Error(ErrorCode::kInvalid, path + ": a symbolic link, not a file");
      }
    }
    return Error::fromErrno(code, "open " + path);
  }
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kInvalid, path + ": not a regular file (" + kindOf(st.st_mode) + ")");
  }
  if (static_cast<uint64_t>(st.st_size) > limits.maxBytes) return tooLargeError(path, limits.maxBytes);
  closer.release();
  return fd;
}

Result<std::string> readFileCapped(const std::string& path, FileLimits limits) {
  Result<int> opened = openFileCapped(path, limits);
  if (opened.err) return opened.err;
  const int fd = opened.value;
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "stat " + path);
  auto tooLarge = [&] { return tooLargeError(path, limits.maxBytes); };
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit is enough to know that the file grew beyond it.
    const size_t room = limits.maxBytes + 1 - out.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limits.maxBytes) return tooLarge();
  }
  return out;
}

}  // namespace kestrel
