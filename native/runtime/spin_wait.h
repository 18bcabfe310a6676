// SpinWait: bounded, adaptive spinning before a thread sleeps. A waiter that expects its
// wake-up within microseconds polls for it first, sparing both sides a futex wake-up and a
// context switch. Each SpinWait belongs to one thread and learns from that thread's waits:
// it spins up to kMaxSpin while its wake-ups come that soon; after kMissesBeforeBackoff
// waits in a row that had to sleep anyway it spins only kMinSpin, probing with the full
// budget every kProbeInterval-th wait to notice when wake-ups come soon again. A thread
// about to go idle burns at most kMaxSpin. On a machine with one CPU it never spins.
// Not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

inline constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(1);
inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(10);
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

class SpinWait {
 public:
  // Polls `ready` until it returns true or this wait's budget has passed; its last answer.
  template <typename Ready>
  bool spin(Ready&& ready) {
    if (ready()) return true;
    if (!spinning_can_help()) return false;
    const bool backing_off = misses_ >= kMissesBeforeBackoff && misses_ % kProbeInterval != 0;
    const std::chrono::nanoseconds budget = backing_off ? kMinSpin : kMaxSpin;
    const bool caught = poll_until(ready, std::chrono::steady_clock::now() + budget);
    misses_ = caught ? 0 : misses_ + 1;
    return caught;
  }

 private:
  template <typename Ready>
  static bool poll_until(Ready& ready, std::chrono::steady_clock::time_point end) {
    for (;;) {
      // The clock is read once per round of polls, not per poll.
      for (int i = 0; i < 16; ++i) {
        cpu_relax();
        if (ready()) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return ready();
    }
  }

  std::uint32_t misses_ = 0;  // waits in a row that outlasted their spin
};

}  // namespace quorvel
