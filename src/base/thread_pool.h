// A small fixed pool of worker threads for data-parallel loops: parallelFor(n, task) runs
// task(0) .. task(n-1) across the workers and the calling thread and returns once every
// index has run. Used where the lower layers hand out independent pieces of work (the
// proof of work of a whole chain), so those layers need no threads of their own.
//
//   ThreadPool& pool = ThreadPool::shared();              // hardware_concurrency() threads
//   pool.parallelFor(chunks, [&](size_t i) { hashChunk(i); });
//   pool.pipeline(chunks, 16, [&](size_t i) { hashChunk(i); },
//                 [&](size_t i) { return applyChunk(i); });   // in order, on this thread
//   pool.stream({.worked = 16}, [&](size_t i) { return readChunk(i); },   // until false
//               [&](size_t i) { hashChunk(i); }, [&](size_t i) { return applyChunk(i); });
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
#include <cstdint>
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

  // How far a stream runs ahead of its next then(), in items (each at least 1).
  struct StreamWindow {
    size_t worked = 16;          // worked on or done
    size_t produced = SIZE_MAX;  // produced (worked or not)
  };
  // A pipeline whose items are made as it goes: produce(0), produce(1), ... one call at a
  // time and in order, on whichever thread is free, until one returns false (that index is
  // no item); work(i) for every produced i across the threads; then(i) on the calling
  // thread in increasing order, each once work(i) has returned. A free thread produces
  // before it works, so the item that feeds the others is never left waiting. A then()
  // that returns false stops the loop: no later then() runs, and nothing further is
  // produced or started. Returns the number of then() calls that returned true. A call
  // made while another loop runs does everything on the calling thread, in order.
  size_t stream(StreamWindow window, const std::function<bool(size_t)>& produce,
                const std::function<void(size_t)>& work, const std::function<bool(size_t)>& then);

  // The process-wide pool, sized by std::thread::hardware_concurrency() (at least 1);
  // started on first use.
  static ThreadPool& shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel
