// The worker pool: every index runs exactly once, whatever the pool size, also when two
// loops are started at once; a pool of one runs the loop in order on the caller.
#include "base/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
  for (unsigned threads : {0u, 1u, 2u, 5u}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), std::max(1u, threads));
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
      std::vector<std::atomic<int>> runs(n);
      pool.parallelFor(n, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, n=" << n << ", i=" << i;
    }
  }
}

TEST(ThreadPool, APoolOfOneRunsInOrderOnTheCaller) {
  ThreadPool pool(1);
  std::vector<size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  pool.parallelFor(50, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 50u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, LoopsFromSeveralThreadsAndNestedLoopsAllComplete) {
  ThreadPool pool(3);
  constexpr size_t kN = 400;
  std::vector<std::atomic<int>> a(kN), b(kN), nested(kN);
  std::thread other([&] {
    for (int round = 0; round < 20; ++round) pool.parallelFor(kN, [&](size_t i) { a[i].fetch_add(1); });
  });
  for (int round = 0; round < 20; ++round) pool.parallelFor(kN, [&](size_t i) { b[i].fetch_add(1); });
  other.join();
  // A loop started from inside a task runs on that task's thread.
  pool.parallelFor(4, [&](size_t outer) {
    pool.parallelFor(kN / 4, [&](size_t i) { nested[outer * (kN / 4) + i].fetch_add(1); });
  });
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(a[i].load(), 20) << i;
    EXPECT_EQ(b[i].load(), 20) << i;
    EXPECT_EQ(nested[i].load(), 1) << i;
  }
}

TEST(ThreadPool, WorkersBlockAsynchronousSignals) {
  ThreadPool pool(3);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> workerTasks{0}, unblocked{0};
  // The caller's tasks wait (bounded) until a worker has run one, so workers take part.
  pool.parallelFor(12, [&](size_t) {
    if (std::this_thread::get_id() == caller) {
      test::waitUntil([&] { return workerTasks.load() > 0; });
      return;
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (!sigismember(&mask, SIGTERM) || !sigismember(&mask, SIGINT)) unblocked.fetch_add(1);
    workerTasks.fetch_add(1);
  });
  EXPECT_GT(workerTasks.load(), 0);
  EXPECT_EQ(unblocked.load(), 0);
  // The caller's own mask is left as it was.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

// The ordered steps of a pipeline: each index's work once, then() in order on the caller and
// only after its work, never more than `window` indices worked ahead; a then() that says
// stop ends the loop there, and nothing past the window is started after it.
TEST(ThreadPool, PipelineRunsOrderedStepsOnTheCallerWithinTheWindow) {
  for (unsigned threads : {1u, 2u, 4u}) {
    for (size_t window : {size_t{1}, size_t{3}, size_t{64}}) {
      for (size_t stopAt : {size_t{0}, size_t{17}, size_t{1000}}) {
        ThreadPool pool(threads);
        constexpr size_t kN = 40;
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> worked(kN);
        std::atomic<size_t> ordered{0}, farthest{0}, workerRuns{0};
        std::vector<size_t> order;
        bool misplaced = false;
        const size_t ran = pool.pipeline(
            kN, window,
            [&](size_t i) {
              if (std::this_thread::get_id() != caller) workerRuns.fetch_add(1);
              if (i >= ordered.load() + window) misplaced = true;
              size_t f = farthest.load();
              while (i > f && !farthest.compare_exchange_weak(f, i)) {
              }
              worked[i].fetch_add(1);
            },
            [&](size_t i) {
              if (std::this_thread::get_id() != caller || worked[i].load() != 1) misplaced = true;
              order.push_back(i);
              if (i == stopAt) return false;
              ordered.store(i + 1);
              return true;
            });
        const std::string where = std::to_string(threads) + " threads, window " + std::to_string(window) +
                                  ", stop at " + std::to_string(stopAt);
        EXPECT_FALSE(misplaced) << where;
        const size_t expectRan = std::min(stopAt, kN);
        EXPECT_EQ(ran, expectRan) << where;
        ASSERT_EQ(order.size(), std::min(stopAt + 1, kN)) << where;
        for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i) << where;
        for (size_t i = 0; i < kN; ++i) EXPECT_LE(worked[i].load(), 1) << where << ", i=" << i;
        if (stopAt >= kN) {
          for (size_t i = 0; i < kN; ++i) EXPECT_EQ(worked[i].load(), 1) << where << ", i=" << i;
        } else {
          EXPECT_LT(farthest.load(), stopAt + 1 + window) << where;
        }
        if (threads == 1) {
          EXPECT_EQ(workerRuns.load(), 0u) << where;
        }
      }
    }
  }
}

// With a worker, the rest of the work goes on while the caller is in its first ordered
// step: that step waits (bounded) until every index has been worked.
TEST(ThreadPool, PipelineWorksAheadWhileTheCallerRunsAnOrderedStep) {
  ThreadPool pool(2);
  constexpr size_t kN = 8;
  std::atomic<size_t> worked{0};
  bool allWorkedDuringFirst = false;
  pool.pipeline(
      kN, kN, [&](size_t) { worked.fetch_add(1); },
      [&](size_t i) {
        if (i == 0) allWorkedDuringFirst = test::waitUntil([&] { return worked.load() == kN; });
        return true;
      });
  EXPECT_TRUE(allWorkedDuringFirst);
}

// A stream makes its items one at a time and in order, on any thread, until produce says
// there are no more; each item is worked once and then() takes them in order on the caller.
// Neither window is passed, and a then() that says stop ends production and work there.
TEST(ThreadPool, StreamProducesInOrderWithinItsWindows) {
  struct Case {
    unsigned threads;
    ThreadPool::StreamWindow window;
    size_t stopAt;  // the then() that says stop; past kN: none
  };
  constexpr size_t kN = 40;
  const std::vector<Case> cases = {
      {1, {16, SIZE_MAX}, 1000}, {2, {1, 1}, 1000}, {2, {3, 5}, 1000},      {2, {64, SIZE_MAX}, 1000},
      {4, {2, SIZE_MAX}, 1000},  {2, {3, 5}, 0},    {2, {4, SIZE_MAX}, 17}, {4, {1, 2}, 17},
  };
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.threads) + " threads, windows " + std::to_string(c.window.worked) + "/" +
                              std::to_string(c.window.produced) + ", stop at " + std::to_string(c.stopAt);
    ThreadPool pool(c.threads);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> worked(kN + 1);
    std::atomic<size_t> ordered{0}, producing{0}, produceCalls{0};
    std::atomic<bool> misplaced{false};
    std::vector<size_t> order;
    const size_t ran = pool.stream(
        c.window,
        [&](size_t i) {
          if (producing.fetch_add(1) != 0 || i != produceCalls.load()) misplaced = true;
          if (i - std::min(i, ordered.load()) >= c.window.produced) misplaced = true;
          produceCalls.fetch_add(1);
          producing.fetch_sub(1);
          return i < kN;
        },
        [&](size_t i) {
          if (i >= kN || i >= ordered.load() + c.window.worked || i >= produceCalls.load()) misplaced = true;
          worked[i].fetch_add(1);
        },
        [&](size_t i) {
          if (std::this_thread::get_id() != caller || worked[i].load() != 1) misplaced = true;
          order.push_back(i);
          if (i == c.stopAt) return false;
          ordered.store(i + 1);
          return true;
        });
    EXPECT_FALSE(misplaced.load()) << where;
    EXPECT_EQ(ran, std::min(c.stopAt, kN)) << where;
    ASSERT_EQ(order.size(), std::min(c.stopAt + 1, kN)) << where;
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i) << where;
    for (size_t i = 0; i < kN; ++i) EXPECT_LE(worked[i].load(), 1) << where << ", i=" << i;
    if (c.stopAt >= kN) {
      EXPECT_EQ(produceCalls.load(), kN + 1) << where << ": every item and the call that said no more";
      for (size_t i = 0; i < kN; ++i) EXPECT_EQ(worked[i].load(), 1) << where << ", i=" << i;
    } else {
      EXPECT_LE(produceCalls.load(), c.stopAt + std::min(kN + 1, c.window.produced)) << where;
    }
  }
}

// A stream of no items calls produce once and nothing else; with a worker, items are made
// and worked while the caller is still in its first ordered step, and between its steps.
TEST(ThreadPool, StreamOfNothingAheadOfTheCallerAndBetweenItsSteps) {
  ThreadPool pool(2);
  size_t calls = 0;
  EXPECT_EQ(pool.stream(
                {}, [&](size_t) { return ++calls, false; }, [](size_t) { ADD_FAILURE() << "work of no item"; },
                [](size_t) { return ADD_FAILURE() << "then() of no item", true; }),
            0u);
  EXPECT_EQ(calls, 1u);

  constexpr size_t kN = 8;
  std::atomic<size_t> worked{0};
  bool allWorkedDuringFirst = false;
  EXPECT_EQ(pool.stream(
                {.worked = kN}, [](size_t i) { return i < kN; }, [&](size_t) { worked.fetch_add(1); },
                [&](size_t i) {
                  if (i == 0) allWorkedDuringFirst = test::waitUntil([&] { return worked.load() == kN; });
                  return true;
                }),
            kN);
  EXPECT_TRUE(allWorkedDuringFirst);

  // Each item made only once the previous one has been worked, on either thread: the ordered
  // steps run between the producing steps, and production goes on after them, with no
  // bound on how far it may run ahead.
  std::vector<std::atomic<bool>> done(kN);
  bool waited = true;
  EXPECT_EQ(pool.stream(
                {.worked = 2},
                [&](size_t i) {
                  if (i > 0 && i < kN) waited = test::waitUntil([&] { return done[i - 1].load(); }) && waited;
                  return i < kN;
                },
                [&](size_t i) { done[i] = true; }, [](size_t) { return true; }),
            kN);
  EXPECT_TRUE(waited);
}

TEST(ThreadPool, TheSharedPoolHasAThreadPerCore) {
  EXPECT_EQ(ThreadPool::shared().size(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(&ThreadPool::shared(), &ThreadPool::shared());
}

}  // namespace
}  // namespace kestrel
