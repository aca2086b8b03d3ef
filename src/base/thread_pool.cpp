// The worker pool: one loop at a time is published to the workers, which take indices
// from a shared counter until none is left.
#include "base/thread_pool.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

struct ThreadPool::Impl {
  std::mutex mu;
  std::condition_variable wake;   // a new loop, or stopping
  std::condition_variable done;   // a worker finished its part of the loop
  bool stopping = false;          // guarded by mu
  uint64_t generation = 0;        // guarded by mu; one per published loop
  const std::function<void(size_t)>* task = nullptr;   // guarded by mu
  size_t count = 0;                                     // guarded by mu
  size_t busy = 0;                // workers not yet done with the current loop; guarded by mu
  std::atomic<size_t> next{0};    // the next index to take
  std::mutex loopMu;              // held by the caller whose loop the workers run
  std::vector<std::thread> threads;

  void runIndices(const std::function<void(size_t)>& fn, size_t n) {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      fn(i);
    }
  }

  void work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      const std::function<void(size_t)>* fn = task;
      const size_t n = count;
      lock.unlock();
      runIndices(*fn, n);
      lock.lock();
      if (--busy == 0) done.notify_all();
    }
  }
};

ThreadPool::ThreadPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // Workers take no asynchronous signals: a program that waits for them on one thread
  // (sigwait with the signals blocked) must never have one delivered to a worker, which
  // would run the default action. A new thread inherits the mask of its creator.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  for (unsigned i = 1; i < threads; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

unsigned ThreadPool::size() const { return static_cast<unsigned>(impl_->threads.size()) + 1; }

void ThreadPool::parallelFor(size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  Impl& p = *impl_;
  std::unique_lock<std::mutex> loop(p.loopMu, std::try_to_lock);
  if (p.threads.empty() || n == 1 || !loop.owns_lock()) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.task = &task;
    p.count = n;
    p.next.store(0, std::memory_order_relaxed);
    p.busy = p.threads.size();
    ++p.generation;
  }
  p.wake.notify_all();
  p.runIndices(task, n);
  std::unique_lock<std::mutex> lock(p.mu);
  p.done.wait(lock, [&] { return p.busy == 0; });
  p.task = nullptr;
}

size_t ThreadPool::pipeline(size_t n, size_t window, const std::function<void(size_t)>& work,
                            const std::function<bool(size_t)>& then) {
  struct Progress {
    std::mutex mu;
    std::condition_variable changed;   // a work() returned, a then() ran, or the loop stopped
    std::vector<char> done;            // guarded by mu; work(i) has returned
    size_t started = 0;                // guarded by mu; work() taken for [0, started)
    size_t ordered = 0;                // guarded by mu; then() ran for [0, ordered)
    bool stopped = false;              // guarded by mu
  } s;
  s.done.assign(n, 0);
  window = std::max<size_t>(1, window);
  const std::thread::id caller = std::this_thread::get_id();

  // Takes the next work index when the window allows; false when none is to be taken.
  auto take = [&](std::unique_lock<std::mutex>& lock) {
    if (s.stopped || s.started >= n || s.started >= s.ordered + window) return false;
    const size_t i = s.started++;
    lock.unlock();
    work(i);
    lock.lock();
    s.done[i] = 1;
    s.changed.notify_all();
    return true;
  };
  // The caller runs the ordered steps as soon as they are ready and works in between;
  // the workers only work, and leave once nothing is left to start.
  auto run = [&](size_t) {
    std::unique_lock<std::mutex> lock(s.mu);
    if (std::this_thread::get_id() != caller) {
      for (;;) {
        if (take(lock)) continue;
        if (s.stopped || s.started >= n) return;
        s.changed.wait(lock);
      }
    }
    while (!s.stopped && s.ordered < n) {
      if (s.done[s.ordered]) {
        const size_t i = s.ordered;
        lock.unlock();
        const bool go = then(i);
        lock.lock();
        if (go) ++s.ordered;
        s.stopped = !go;
        s.changed.notify_all();
        continue;
      }
      if (!take(lock)) s.changed.wait(lock);
    }
  };
  parallelFor(size(), run);
  // Workers that found all work started may have taken every index before the caller
  // took one; what is left of the ordered steps then runs here, with no one else working.
  run(0);
  return s.ordered;
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kestrel
