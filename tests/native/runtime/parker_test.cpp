#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/elastic_thread_pool.h"
#include "runtime/parker.h"
#include "runtime/runtime.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Parker, UnparkBeforeParkIsKeptOnceAndADeadlineEndsAnUnnotifiedPark) {
  Parker parker;
  parker.unpark();
  parker.unpark();  // merges with the first
  parker.park();    // returns at once: the kept notification
  const Instant before = Instant::now();
  parker.park_until(Deadline::at(*before.checked_add(Duration::from_millis(20))));
  EXPECT_GE(before.until(Instant::now(), 1h), 20ms) << "the notification is consumed once";
}

TEST(Parker, UnparkWakesAWaiterThatWentToSleep) {
  Parker parker;
  std::atomic<bool> woke = false;
  std::thread waiter([&] {
    parker.park();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);  // far past any spin: the waiter is asleep
  EXPECT_FALSE(woke.load());
  parker.unpark();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

std::atomic<int> signals_handled = 0;
void count_signal(int) { ++signals_handled; }

// A signal delivered to a sleeping waiter interrupts its system call; the park goes on.
TEST(Parker, ASignalDoesNotEndAPark) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = count_signal;  // no SA_RESTART: the sleep is interrupted
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  Parker parker;
  std::atomic<bool> woke = false;
  std::thread waiter([&] {
    parker.park();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);  // the waiter is asleep
  ASSERT_EQ(pthread_kill(waiter.native_handle(), SIGUSR1), 0);
  while (signals_handled.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  parker.unpark();
  waiter.join();
  EXPECT_TRUE(woke.load());
  sigaction(SIGUSR1, &previous, nullptr);
}

constexpr SpinPolicy kPolicies[] = {SpinPolicy::ParkAtOnce, SpinPolicy::SpinFirst, SpinPolicy::SpinWhileShort};

// Each round's Parker is destroyed as soon as its waiter sees the wake-up, whether it was
// caught spinning or asleep, or parked at once; the waker must be done with it by then.
TEST(Parker, WaiterMayDestroyItsParkerOnceWoken) {
  constexpr int kRounds = 2000;
  std::atomic<Parker*> slot = nullptr;
  std::thread waker([&] {
    for (int i = 0; i < kRounds; ++i) {
      Parker* parker = nullptr;
      while ((parker = slot.exchange(nullptr)) == nullptr) std::this_thread::yield();
      if (i % 16 == 0) std::this_thread::sleep_for(200us);  // now and then the waiter sleeps
      parker->unpark();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto parker = std::make_unique<Parker>();
    slot.store(parker.get());
    parker->park(kPolicies[i % 3]);
  }
  waker.join();
}

// The same for a join: the waiter leaves as soon as it finds the result, while the job's
// delivery may still be on its way out.
TEST(JoinHandle, WaiterMayDestroyItsParkerOnceTheResultArrives) {
  Runtime runtime;
  for (int i = 0; i < 2000; ++i) {
    auto handle = runtime.spawn_blocking([i] {
      if (i % 64 == 0) std::this_thread::sleep_for(200us);  // now and then the waiter sleeps
      return i;
    });
    auto parker = std::make_unique<Parker>();
    {
      JoinHandle<int>::Wait wait(handle, *parker);
      while (!wait.poll()) parker->park(kPolicies[i % 3]);
      JoinResult<int> result = wait.take();
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), i);
    }
    parker.reset();
  }
}

TEST(ElasticThreadPool, RunsJobsThatFindItsThreadSpinningOrAsleep) {
  ElasticThreadPool pool("quorvel-python", 4, 10s);
  for (int i = 0; i < 200; ++i) {
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);  // long enough for the thread to sleep
    auto [handle, job] = package_job([i] { return i; });
    pool.submit(std::move(job));
    JoinResult<int> result = handle.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), i);
  }
}

}  // namespace
}  // namespace quorvel
