// A small fixed pool of worker threads for data-parallel loops: parallelFor(n, task) runs
// task(0) .. task(n-1) across the workers and the calling thread and returns once every
// index has run. Used where the lower layers hand out independent pieces of work (the
// proof of work of a whole chain), so those layers need no threads of their own.
//
//   ThreadPool& pool = ThreadPool::shared();              // hardware_concurrency() threads
//   pool.parallelFor(chunks, [&](size_t i) { hashChunk(i); });
//   pool.pipeline(chunks, 16, [&](size_t i) { hashChunk(i); },
//                 [&](size_t i) { return applyChunk(i); });   // in order, on this thread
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
  // Runs work(i) for every i in [0, n) across the workers and the calling thread, and
  // then(i) on the calling thread in increasing order, each once work(i) has returned, so
  // that the ordered steps overlap the work of later indices. At most `window` (at least 1)
  // indices past the next then() are worked on or kept done ahead of it. A then() that
  // returns false stops the loop: no later then() runs and no further work() starts.
  // Returns the number of then() calls that returned true. Like parallelFor, a call made
  // while another loop runs does everything on the calling thread, in index order.
  size_t pipeline(size_t n, size_t window, const std::function<void(size_t)>& work,
                  const std::function<bool(size_t)>& then);

  // The process-wide pool, sized by std::thread::hardware_concurrency() (at least 1);
  // started on first use.
  static ThreadPool& shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel
