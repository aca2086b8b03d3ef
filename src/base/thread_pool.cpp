// The worker pool: one loop at a time is published to the workers, which take indices
// from a shared counter until none is left.
#include "base/thread_pool.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace kestrel {

struct ThreadPool::Impl {
  Mutex loopMu ACQUIRED_BEFORE(mu);  // held by the caller whose loop the workers run
  Mutex mu;
  CondVar wake;  // a new loop, or stopping
  CondVar done;  // a worker finished its part of the loop
  bool stopping GUARDED_BY(mu) = false;
  uint64_t generation GUARDED_BY(mu) = 0;  // one per published loop
  const std::function<void(size_t)>* task GUARDED_BY(mu) = nullptr;
  size_t count GUARDED_BY(mu) = 0;
  size_t busy GUARDED_BY(mu) = 0;  // workers not yet done with the current loop
  std::atomic<size_t> next{0};     // the next index to take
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
    MutexLock lock(mu);
    for (;;) {
      while (!stopping && generation == seen) wake.wait(lock);
      if (stopping) return;
      seen = generation;
      const std::function<void(size_t)>* fn = task;
      const size_t n = count;
      lock.unlock();
      runIndices(*fn, n);
      lock.lock();
      if (--busy == 0) done.notifyAll();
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
  Impl& p = *impl_;
  {
    MutexLock lock(p.mu);
    p.stopping = true;
  }
  p.wake.notifyAll();
  for (std::thread& t : impl_->threads) t.join();
}

unsigned ThreadPool::size() const { return static_cast<unsigned>(impl_->threads.size()) + 1; }

void ThreadPool::parallelFor(size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  Impl& p = *impl_;
  // Another loop running (on another thread, or this one's caller): this one runs here alone.
  if (!p.loopMu.tryLock()) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  MutexLock loop(p.loopMu, std::adopt_lock);
  if (p.threads.empty() || n == 1) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  {
    MutexLock lock(p.mu);
    p.task = &task;
    p.count = n;
    p.next.store(0, std::memory_order_relaxed);
    p.busy = p.threads.size();
    ++p.generation;
  }
  p.wake.notifyAll();
  p.runIndices(task, n);
  MutexLock lock(p.mu);
  while (p.busy != 0) p.done.wait(lock);
  p.task = nullptr;
}

size_t ThreadPool::pipeline(size_t n, size_t window, const std::function<void(size_t)>& work,
                            const std::function<bool(size_t)>& then) {
  return stream(
      {.worked = window}, [n](size_t i) { return i < n; }, work, then);
}

size_t ThreadPool::stream(StreamWindow window, const std::function<bool(size_t)>& produce,
                          const std::function<void(size_t)>& work, const std::function<bool(size_t)>& then) {
  struct Progress {
    // Produces the next item when no one else is producing and the window allows; runs
    // produce() with mu released (held again on return). False when none is to be made.
    bool make(size_t ahead, const std::function<bool(size_t)>& produce) REQUIRES(mu) {
      if (producing || ended || stopped || produced - ordered >= ahead) return false;  // produced >= ordered
      producing = true;
      const size_t i = produced;
      mu.unlock();
      const bool made = produce(i);
      mu.lock();
      producing = false;
      if (made) {
        done.push_back(0);
        ++produced;
      } else {
        ended = true;
      }
      changed.notifyAll();
      return true;
    }

    // Takes the next produced item when the window allows and runs work() on it with mu
    // released; false when none is to be taken.
    bool take(size_t ahead, const std::function<void(size_t)>& work) REQUIRES(mu) {
      if (stopped || started >= produced || started - ordered >= ahead) return false;  // started >= ordered
      const size_t i = started++;
      mu.unlock();
      work(i);
      mu.lock();
      done[i] = 1;
      changed.notifyAll();
      return true;
    }

    // Nothing is left to produce or to start.
    bool drained() const REQUIRES(mu) { return stopped || (ended && !producing && started >= produced); }

    Mutex mu;
    CondVar changed;                       // an item was made or worked, a then() ran, or the loop stopped
    std::deque<char> done GUARDED_BY(mu);  // work(i) has returned
    size_t produced GUARDED_BY(mu) = 0;    // produce() made [0, produced)
    size_t started GUARDED_BY(mu) = 0;     // work() taken for [0, started)
    size_t ordered GUARDED_BY(mu) = 0;     // then() ran for [0, ordered)
    bool producing GUARDED_BY(mu) = false;
    bool ended GUARDED_BY(mu) = false;  // produce() said there is no more
    bool stopped GUARDED_BY(mu) = false;
  } s;
  const size_t workAhead = std::max<size_t>(1, window.worked);
  const size_t makeAhead = std::max<size_t>(1, window.produced);
  const std::thread::id caller = std::this_thread::get_id();

  // The caller runs the ordered steps as soon as they are ready and produces or works in
  // between; the workers produce and work, and leave once nothing is left to start.
  auto run = [&](size_t) {
    MutexLock lock(s.mu);
    if (std::this_thread::get_id() != caller) {
      for (;;) {
        if (s.make(makeAhead, produce) || s.take(workAhead, work)) continue;
        if (s.drained()) return;
        s.changed.wait(lock);
      }
    }
    while (!s.stopped && !(s.ended && !s.producing && s.ordered >= s.produced)) {
      if (s.ordered < s.produced && s.done[s.ordered]) {
        const size_t i = s.ordered;
        lock.unlock();
        const bool go = then(i);
        lock.lock();
        if (go) ++s.ordered;
        s.stopped = !go;
        s.changed.notifyAll();
        continue;
      }
      if (!s.make(makeAhead, produce) && !s.take(workAhead, work)) s.changed.wait(lock);
    }
  };
  parallelFor(size(), run);
  // Workers that found nothing left to start may all have gone before the caller took its
  // share; what is left of the ordered steps then runs here, with no one else working.
  run(0);
  MutexLock lock(s.mu);
  return s.ordered;
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kestrel
