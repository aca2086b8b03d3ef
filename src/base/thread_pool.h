// A small fixed pool of worker threads for data-parallel loops: parallelFor(n, task) runs
// task(0) .. task(n-1) across the workers and the calling thread and returns once every
// index has run. Used where the lower layers hand out independent pieces of work (the
// proof of work of a whole chain), so those layers need no threads of their own.
//
//   ThreadPool& pool = ThreadPool::shared();              // hardware_concurrency() threads
//   pool.parallelFor(chunks, [&](size_t i) { hashChunk(i); });
//
// Ownership and lifetime: a pool owns its threads from construction to destruction; the
// shared pool lives until the process exits. A pool of size 1 starts no thread and runs
// every index on the caller, in order (the serial reference).
//
// Workers block every asynchronous signal, so they never take one meant for the program.
//
// Thread safety: parallelFor may be called from any thread. One loop at a time uses the
// workers; a call made while another loop runs (or from inside a task) runs its indices on
// its own calling thread instead of waiting. Tasks must not throw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kestrel {

class ThreadPool {
 public:
  // `threads` counts the calling thread: 0 or 1 start no worker.
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The threads that run a loop, the caller included (at least 1).
  unsigned size() const;
  // Runs task(i) for every i in [0, n); returns when all have returned.
  void parallelFor(size_t n, const std::function<void(size_t)>& task);

  // The process-wide pool, sized by std::thread::hardware_concurrency() (at least 1);
  // started on first use.
  static ThreadPool& shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel
