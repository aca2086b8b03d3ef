// Thin lock types over the standard ones that carry the thread-safety attributes of
// base/thread_annotations.h, so clang checks every GUARDED_BY member and REQUIRES function.
//
//   Mutex mu_;
//   CondVar ready_;
//   std::deque<Job> jobs_ GUARDED_BY(mu_);
//
//   void push(Job j) {
//     MutexLock lock(mu_);
//     jobs_.push_back(std::move(j));
//     ready_.notifyOne();
//   }
//   Job pop() {
//     MutexLock lock(mu_);
//     while (jobs_.empty()) ready_.wait(lock);      // predicates are plain loops, so the
//     Job j = std::move(jobs_.front());             // analysis sees the lock held
//     jobs_.pop_front();
//     return j;
//   }
//
//   SharedMutex stateMu_;
//   { ReaderLock read(stateMu_); ... }              // many readers at once
//   { MutexLock write(stateMu_); ... }              // one writer
//
// Ownership and lifetime: a MutexLock or ReaderLock holds its lock from construction until
// it is destroyed or unlock() is called; it must not outlive the lock. A CondVar may be
// used with any one Mutex at a time.
//
// Thread safety: the locks are what makes other code thread-safe; the lock objects
// themselves belong to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace kestrel {

class CondVar;
class MutexLock;

// An exclusive lock (std::mutex).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (no check at run time).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// A lock many readers may hold at once, or one writer (std::shared_mutex).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void assertHeld() const ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope. unlock() and lock() let a
// scope drop the lock around slow work (sending, running gpg) and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  explicit MutexLock(SharedMutex& mu) ACQUIRE(mu) : shared_(&mu) { mu.lock(); }
  // Takes over a Mutex the caller has just locked (Mutex::tryLock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {
    if (shared_ != nullptr && held_) shared_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    if (shared_ != nullptr)
      shared_->unlock();
    else
      lock_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    if (shared_ != nullptr)
      shared_->lock();
    else
      lock_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  SharedMutex* shared_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderLock() RELEASE() { mu_.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a MutexLock on a Mutex (not on a SharedMutex). Waits return on a notification or
// spuriously: callers loop on their condition, which keeps the analysis aware of the lock.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when the time ran out (the caller checks its condition either way).
  template <class Rep, class Period>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kestrel
