// Bounded spinning before a thread sleeps. A waiter that expects its wake-up within
// microseconds polls for it first, sparing both sides a futex wake-up and a context switch;
// a wait that does sleep has burnt at most kMaxSpin. On a machine with one CPU nothing
// spins. spin_until is the plain bounded spin; SpinWait adapts it for a thread whose waits
// may be long (an idle pool thread): after kMissesBeforeBackoff waits in a row that had to
// sleep anyway it spins only kMinSpin, probing with the full budget every kProbeInterval-th
// wait to notice when wake-ups come soon again. A SpinWait belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(10);
inline constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(1);
inline constexpr std::uint32_t kMissesBeforeBackoff = 2;
inline constexpr std::uint32_t kProbeInterval = 8;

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
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget = kMaxSpin) {
  if (ready()) return true;
  if (!spinning_can_help()) return false;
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
  // spin_until with this thread's budget for the wait.
  template <typename Ready>
  bool spin(Ready&& ready) {
    const bool backing_off = misses_ >= kMissesBeforeBackoff && misses_ % kProbeInterval != 0;
    const bool caught = spin_until(ready, backing_off ? kMinSpin : kMaxSpin);
    misses_ = caught ? 0 : misses_ + 1;
    return caught;
  }

 private:
  std::uint32_t misses_ = 0;  // waits in a row that outlasted their spin
};

}  // namespace quorvel
