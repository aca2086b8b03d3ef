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
// The lock is an exclusive flock(2) on the data directory itself, which cannot be removed
// while it holds files, and also on DataDir::lockFile() (as builds before the directory
// lock did, so that they too are kept out), which holds the holder's process id as text
// for people and for the refusal. The kernel drops both when the holder exits, however it
// exits, so a crash leaves no stale lock; the file itself stays. Deleting or replacing the
// lock file, or moving the directory, lets nobody else in; the holder notices it (held())
// and stops writing. Thread-safe once acquired.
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

  // Success while the directory's path still names the locked directory and the lock
  // file's path the locked file; kBusy "the lock file <path> was removed or replaced while
  // this process held <root>" or "the data directory <root> was moved or removed while
  // this process held it" otherwise.
  Error held() const;

 private:
  DataDirLock(int dirFd, int fd, std::string path, std::string root)
      : dirFd_(dirFd), fd_(fd), path_(std::move(path)), root_(std::move(root)) {}

  const int dirFd_;  // the locked directory
  const int fd_;     // the locked lock file
  const std::string path_;
  const std::string root_;
};

}  // namespace kestrel
