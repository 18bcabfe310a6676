// Bounded spinning before a thread sleeps. A waiter that expects its wake-up soon polls for
// it first, sparing both sides a futex wake-up and a context switch (which on a busy
// machine costs the woken thread tens of microseconds before it runs again). On a machine
// with one CPU nothing spins. spin_until is the plain bounded spin. A SpinWait adapts it
// to one thread's waits: it spins its full budget while its waits end that soon; after
// kMissesBeforeBackoff waits in a row that had to sleep anyway it spins only the reduced
// budget, probing with the full one every probe_interval-th wait to notice when waits get
// short again. A SpinWait belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

inline constexpr std::uint32_t kMissesBeforeBackoff = 2;
inline constexpr std::uint32_t kProbeInterval = 8;

struct SpinBudget {
  std::chrono::nanoseconds full;
  std::chrono::nanoseconds reduced;
  std::uint32_t probe_interval = kProbeInterval;
};

// A pool thread waiting for its next job: what an idle thread may burn before it sleeps.
inline constexpr SpinBudget kIdleSpin{std::chrono::microseconds(10), std::chrono::microseconds(1)};
// A request thread waiting for a read's result, which it expects within microseconds.
inline constexpr SpinBudget kReadSpin{std::chrono::microseconds(30), std::chrono::microseconds(10)};
// A request thread waiting for a write: one that changes nothing ends within the spin, one
// that waits for the disk never does, and once such waits come in a row it sleeps at once,
// probing rarely, so that a run of inserts spends next to nothing on spinning.
inline constexpr SpinBudget kWriteSpin{std::chrono::microseconds(30), std::chrono::nanoseconds::zero(), 32};
// A request thread that has just woken a sleeping pool thread for a job it would spin for:
// that thread's wake-up comes before the job even starts.
inline constexpr std::chrono::nanoseconds kWokenThreadSpin = std::chrono::microseconds(50);

// False on a machine with one CPU, where the awaited thread cannot run while we spin.
bool spinning_can_help() noexcept;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `ready` until it returns true or `budget` has passed; its last answer.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget) {
  if (ready()) return true;
  if (budget <= std::chrono::nanoseconds::zero() || !spinning_can_help()) return false;
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    // The clock is read once per round of polls, not per poll.
    for (int i = 0; i < 16; ++i) {
      cpu_relax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

class SpinWait {
 public:
  explicit constexpr SpinWait(SpinBudget budget) noexcept : budget_(budget) {}

  // spin_until with this thread's budget for the wait; while its waits are short the full
  // budget is raised to `at_least`, while it backs off (and when it probes) it is not.
  template <typename Ready>
  bool spin(Ready&& ready, std::chrono::nanoseconds at_least = std::chrono::nanoseconds::zero()) {
    std::chrono::nanoseconds budget = budget_.full < at_least ? at_least : budget_.full;
    if (misses_ >= kMissesBeforeBackoff) {
      budget = misses_ % budget_.probe_interval == 0 ? budget_.full : budget_.reduced;
    }
    const bool caught = spin_until(ready, budget);
    misses_ = caught ? 0 : misses_ + 1;
    return caught;
  }

 private:
  SpinBudget budget_;
  std::uint32_t misses_ = 0;  // waits in a row that outlasted their spin
};

// Marks this thread as having just woken a sleeping pool thread; its next request-side
// spin (Parker) covers that wake-up, and clears the mark.
void note_woken_pool_thread() noexcept;
bool take_woken_pool_thread() noexcept;

}  // namespace quorvel
