// Parker: the wake-up slot of one thread for one wait. The primitives and token callbacks
// the thread waits on call unpark() from any thread; the waiting thread parks. One kept
// notification, so an unpark that comes before park is not lost. The state is one atomic
// word: a waiter that expects its wake-up within microseconds may first spin on it, a
// sleeping waiter sleeps on it (futex.h), and only a waiter that went to sleep costs its
// waker a system call. The primitives unpark under their own lock, which the waiter takes
// before it leaves, so a waker is done with a Parker before its owner destroys it.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/instant.h"

namespace quorvel {

// How a wait begins. Spinning pays only where the wake-up is due within microseconds:
// SpinFirst for the result of a read on a warm connection; SpinWhileShort for a write's,
// which spins while this thread's recent write waits ended within the spin (a write that
// changed nothing) and sleeps at once after ones that waited for the disk. A waiter behind
// a checkpoint, a migration step or another request parks at once, so no CPU burns while
// the disk works.
enum class SpinPolicy : std::uint8_t { ParkAtOnce, SpinFirst, SpinWhileShort };

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void unpark() noexcept;

  // unpark() in two halves, for a waker whose lock the woken waiter takes first thing:
  // notify() records the unpark while the lock is held, and the returned wake-up's wake()
  // makes the system call after the lock is released, so the waiter does not wake into a
  // held lock. wake() uses nothing of the Parker but its address (see futex.h).
  class PendingWake {
   public:
    void wake() const noexcept;

   private:
    friend class Parker;
    const void* sleeper_ = nullptr;  // the state's address, when the waiter was asleep
  };
  [[nodiscard]] PendingWake notify() noexcept;

  // Returns after an unpark (consuming it), once the deadline is reached, or after
  // kMaxSingleWait, whichever comes first. Callers re-check their condition in a loop.
  // It is spin_for_unpark(spin) and, when that finds none, sleep_until(deadline).
  void park_until(const Deadline& deadline, SpinPolicy spin = SpinPolicy::ParkAtOnce);
  void park(SpinPolicy spin = SpinPolicy::ParkAtOnce) { park_until(Deadline::never(), spin); }

  // The two halves of a park, for a waiter with work to do only before it sleeps: a
  // look for a kept unpark, bounded spinning on it under SpinFirst (true when it consumed
  // one), and the sleep.
  bool spin_for_unpark(SpinPolicy spin) noexcept;
  void sleep_until(const Deadline& deadline);

 private:
  enum State : std::uint32_t { kEmpty, kNotified, kSleeping };

  bool consume_notification() noexcept;

  std::atomic<std::uint32_t> state_{kEmpty};
};

// Parks until the step (anything with `bool poll()` that unparks `parker` when it may have
// progressed) is complete. For the plain waits that nothing interrupts.
template <typename Step>
void park_until_ready(Parker& parker, Step& step, SpinPolicy spin = SpinPolicy::ParkAtOnce) {
  while (!step.poll()) parker.park(spin);
}

}  // namespace quorvel
