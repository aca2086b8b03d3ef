// Part of the store library: the durable files of a node's data directory.
//
// The data-directory lock: one process at a time writes a data directory. Every command
// that writes there (a running node, offline mining) takes the lock first and keeps it
// until it ends; commands that only read (wallet, validate) do not take it and keep
// working beside a running node.
//
//   Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(options.data));
//   if (lock.err) return lock.err;   // kBusy: "data directory D is in use by process 1234"
//   ... write the chain; the lock goes with `lock.value` ...
//
// The lock is an exclusive flock(2) on DataDir::lockFile(), which holds the holder's
// process id as text. The kernel drops it when the holder exits, however it exits, so a
// crash leaves no stale lock; the file itself stays. A lock file deleted or replaced while
// it is held (it looks stale) no longer keeps anybody out: a holder asks held() before it
// writes, and stops writing once it says no. Thread-safe once acquired.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "store/data_dir.h"

namespace kestrel {

class DataDirLock {
 public:
  // Creates the directory (0700) when it is missing and takes the lock without waiting.
  // kBusy "data directory <root> is in use by process <pid>" when another holder has it
  // ("by another process" when its id cannot be read); other errors as the system gives.
  static Result<std::unique_ptr<DataDirLock>> acquire(const DataDir& dir);

  ~DataDirLock();  // releases the lock
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Success while the lock file's path still names the file this lock holds; kBusy "the
  // lock file <path> was removed or replaced while this process held it: another process
  // may be writing <root>" otherwise.
  Error held() const;

 private:
  // Records the holder's id in the locked file and wraps it up.
  static Result<std::unique_ptr<DataDirLock>> finishAcquire(int fd, const std::string& path, const std::string& root);
  DataDirLock(int fd, std::string path, std::string root) : fd_(fd), path_(std::move(path)), root_(std::move(root)) {}

  const int fd_;
  const std::string path_;
  const std::string root_;
};

}  // namespace kestrel
