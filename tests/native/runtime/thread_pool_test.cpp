/*
 * Tests the Runtime, ElasticThreadPool and TaskSet: which thread a job runs on, how results and
 * exceptions come back through JoinHandle, and how the pool grows to its bound, reaps idle threads
 * and shuts down. package_job splits a callable into a JoinHandle and a job that is passed to
 * submit. Gate and latches hold jobs at chosen points so the test can watch thread counts and
 * shutdown order. TaskSet spawns tasks on a Runtime and returns their results in the order they
 * finish.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/invariant.h"
#include "runtime/elastic_thread_pool.h"
#include "runtime/runtime.h"
#include "runtime/task_set.h"
#include "support/eventually.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// A gate the test opens once; jobs block on it.
class Gate {
 public:
  // Setting the flag under the lock and waking everyone lets every current and later pass()
  // through; the gate never closes again.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The predicate makes pass() return at once after open() and absorbs spurious wake-ups.
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::string current_thread_name() {
  // Sixteen bytes is the pthread name limit including the terminator; "quorvel-python" is 14
  // characters, so it fits.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(Runtime, ThreadsAreNamedAndResultsDelivered) {
  Runtime runtime;
  // spawn and spawn_blocking both end up on threads carrying the pool's name.
  JoinResult<std::string> blocking = runtime.spawn_blocking([] { return current_thread_name(); }).join();
  JoinResult<std::string> task = runtime.spawn([] { return current_thread_name(); }).join();
  ASSERT_TRUE(blocking.ok());
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(blocking.value(), "quorvel-python");
  EXPECT_EQ(task.value(), "quorvel-python");
}

TEST(Runtime, EveryExceptionInAJobBecomesAJoinFailure) {
  Runtime runtime;
  // A thrown InvariantFailure comes back as "task failed: " plus its message, and a non-exception
  // value such as an int comes back as an unknown exception.
  JoinResult<int> invariant = runtime.spawn_blocking([]() -> int { throw InvariantFailure("a broken rule"); }).join();
  JoinResult<int> other = runtime.spawn_blocking([]() -> int { throw 42; }).join();
  ASSERT_FALSE(invariant.ok());
  EXPECT_EQ(invariant.failure()->display(), "task failed: a broken rule");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.failure()->display(), "task failed with an unknown exception");
  EXPECT_TRUE(runtime.spawn_blocking([] { return 1; }).join().ok()) << "the pool still runs jobs";
}

TEST(Runtime, JobReleasesItsCapturesBeforeDelivering) {
  Runtime runtime;
  auto capture = std::make_shared<int>(1);
  std::weak_ptr<int> watch = capture;
  // The capture is moved into the job; once join returns, watch has expired, so the job's callable
  // was destroyed before the result was delivered.
  JoinHandle<bool> handle = runtime.spawn_blocking([held = std::move(capture)] { return held != nullptr; });
  JoinResult<bool> result = handle.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(watch.expired());
}

TEST(ElasticThreadPool, NeverRunsMoreThreadsThanItsBound) {
  constexpr std::size_t kBound = 3;
  ElasticThreadPool pool("quorvel-python", kBound, 10s);
  Gate gate;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 10; ++i) {
    // Each job raises running, records the highest count seen in most, and then blocks at the
    // gate, so running keeps climbing until the pool stops adding threads.
    auto [handle, job] = package_job([&] {
      int now = ++running;
      int seen = most.load();
      // On failure compare_exchange_weak reloads seen, so the loop ends once most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.pass();
      --running;
      return 0;
    });
    pool.submit(std::move(job));
    handles.push_back(std::move(handle));
  }
  // Waits until three jobs are running; the other seven stay queued because the bound has been
  // reached.
  ASSERT_TRUE(eventually([&] { return running.load() == static_cast<int>(kBound); }));
  EXPECT_EQ(pool.thread_count(), kBound);
  gate.open();
  for (JoinHandle<int>& handle : handles) EXPECT_TRUE(handle.join().ok());
  // The peak never went past the bound, even though ten jobs were ready.
  EXPECT_EQ(most.load(), static_cast<int>(kBound));
}

// Every job of a burst wakes its own sleeping thread: with all threads asleep and the bound
// reached, jobs that wait for one another still all run at once.
TEST(ElasticThreadPool, ABurstWakesOneSleepingThreadPerJob) {
  constexpr int kThreads = 4;
  ElasticThreadPool pool("quorvel-python", kThreads, 10s);
  for (int round = 0; round < 20; ++round) {
    std::latch all_running(kThreads);
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < kThreads; ++i) {
      // Each job finishes only after all four have counted down, so the round succeeds only if
      // every job got its own thread at the same time.
      auto [handle, job] = package_job([&] {
        all_running.count_down();
        // Bounded so that a lost wake-up fails the test instead of hanging it.
        for (int spins = 0; spins < 10'000 && !all_running.try_wait(); ++spins) std::this_thread::sleep_for(1ms);
        // Reports whether all four jobs were running at once; false means a thread was never
        // woken.
        return all_running.try_wait();
      });
      pool.submit(std::move(job));
      handles.push_back(std::move(handle));
    }
    for (JoinHandle<bool>& handle : handles) {
      JoinResult<bool> ran = handle.join();
      ASSERT_TRUE(ran.ok());
      EXPECT_TRUE(ran.value()) << "round " << round;
    }
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kThreads));
    // The next round starts with every thread asleep, so each submit has to wake a sleeping
    // thread.
    std::this_thread::sleep_for(2ms);  // past the idle spin: the threads go to sleep
  }
}

TEST(ElasticThreadPool, ReapsIdleThreads) {
  // A 5 ms idle timeout, so threads left idle after the three jobs should exit.
  ElasticThreadPool pool("quorvel-python", 4, 5ms);
  for (int i = 0; i < 3; ++i) {
    auto [handle, job] = package_job([] { return 0; });
    pool.submit(std::move(job));
    EXPECT_TRUE(handle.join().ok());
  }
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

TEST(ElasticThreadPool, DroppedPoolFailsQueuedJobsAndWaitsForRunningOnes) {
  auto pool = std::make_unique<ElasticThreadPool>("quorvel-python", 1, 10s);
  Gate gate;
  std::latch started(1);
  std::atomic<bool> finished = false;
  // The latch ensures the first job is running before the second is submitted, so with a single
  // thread the second job stays queued.
  auto [running, first] = package_job([&] {
    started.count_down();
    gate.pass();
    finished = true;
    return 1;
  });
  auto [queued, second] = package_job([] { return 2; });
  pool->submit(std::move(first));
  started.wait();
  pool->submit(std::move(second));

  // The drop runs on another thread because the pool's destructor waits for the gated running job,
  // which would deadlock the test thread.
  std::thread dropper([&pool] { pool.reset(); });
  // The queued job is failed during shutdown, before the gate opens, so this join returns while
  // the first job is still blocked.
  JoinResult<int> never_ran = queued.join();
  ASSERT_FALSE(never_ran.ok());
  EXPECT_EQ(never_ran.failure()->display(), "task was cancelled before it ran");
  gate.open();
  // The dropper can finish only after the gate has let the running job end.
  dropper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(running.join().ok());
}

TEST(ElasticThreadPool, LastOwnerDroppedFromItsOwnThreadDetachesInsteadOfJoiningItself) {
  auto pool = std::make_shared<ElasticThreadPool>("quorvel-python", 2, 10s);
  Gate gate;
  // The job holds a shared owner of the pool, so the pool can be destroyed on one of its own
  // threads.
  auto [handle, job] = package_job([owner = pool, &gate] {
    gate.pass();
    return 5;
  });
  pool->submit(std::move(job));
  pool.reset();  // the job's capture is now the last owner; it dies on the pool's thread
  gate.open();
  // The result is still delivered even though the pool's last owner was released on a pool thread.
  JoinResult<int> result = handle.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 5);
}

TEST(TaskSet, ResultsComeBackInCompletionOrder) {
  Runtime runtime;
  Gate first_may_end;
  TaskSet<int> set(runtime);
  // The first task blocks until the gate opens, so the second task has to come back first.
  set.spawn([&] {
    first_may_end.pass();
    return 1;
  });
  set.spawn([] { return 2; });
  EXPECT_EQ(set.size(), 2U);
  JoinResult<int> earliest = set.next();
  ASSERT_TRUE(earliest.ok());
  EXPECT_EQ(earliest.value(), 2);
  first_may_end.open();
  EXPECT_EQ(set.next().value(), 1);
  EXPECT_TRUE(set.empty());
  // Calling next() on an empty set breaks a rule and throws InvariantFailure instead of blocking.
  EXPECT_THROW((void)set.next(), InvariantFailure);
}

TEST(TaskSet, FailedTaskComesBackAsJoinFailure) {
  Runtime runtime;
  TaskSet<int> set(runtime);
  // A std::exception's message appears after "task failed: ".
  set.spawn([]() -> int { throw std::runtime_error("shard read broke"); });
  JoinResult<int> result = set.next();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure()->display(), "task failed: shard read broke");
}

TEST(TaskSet, DroppingTheSetAbortsAndWaitsForItsTasks) {
  Runtime runtime;
  std::atomic<int> ended = 0;
  std::latch started(3);
  {
    TaskSet<int> set(runtime);
    for (int i = 0; i < 3; ++i) {
      // Each task waits on the set's abort token, so it ends only when the set is destroyed.
      set.spawn([&ended, &started, abort = set.abort_token()] {
        started.count_down();
        Parker parker;
        CancellationWait wait(abort, parker);
        park_until_ready(parker, wait);
        ++ended;
        return 0;
      });
    }
    // Waiting until all three have started means the destructor has to abort running tasks, not
    // queued ones.
    started.wait();
  }
  // All three ended before the destructor returned, so dropping the set waited for its tasks.
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace quorvel
