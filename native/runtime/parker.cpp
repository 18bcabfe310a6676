#include "runtime/parker.h"

#include "runtime/futex.h"
#include "runtime/spin_wait.h"

namespace quorvel {

void Parker::unpark() noexcept {
  if (state_.exchange(kNotified, std::memory_order_acq_rel) == kSleeping) futex_wake_one(&state_);
}

Parker::PendingWake Parker::notify() noexcept {
  PendingWake pending;
  if (state_.exchange(kNotified, std::memory_order_acq_rel) == kSleeping) pending.sleeper_ = &state_;
  return pending;
}

void Parker::PendingWake::wake() const noexcept {
  if (sleeper_ != nullptr) futex_wake_one(sleeper_);
}

bool Parker::consume_notification() noexcept {
  // Read first: a waiter spins on this, and each failed exchange would take the word away
  // from the waker about to write it.
  if (state_.load(std::memory_order_relaxed) != kNotified) return false;
  std::uint32_t expected = kNotified;
  return state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire, std::memory_order_relaxed);
}

namespace {

// A thread's waits of one kind on the request path are alike, so it learns one budget per
// kind: reads and writes apart, so that writes waiting for the disk do not end the spin of
// the reads between them.
thread_local SpinWait read_spin(kReadSpin);
thread_local SpinWait write_spin(kWriteSpin);

}  // namespace

bool Parker::spin_for_unpark(SpinPolicy spin) noexcept {
  auto notified = [this] { return consume_notification(); };
  const bool woke_pool_thread = take_woken_pool_thread();
  if (spin == SpinPolicy::ParkAtOnce) return notified();
  if (spin == SpinPolicy::SpinFirst) {
    // A pool thread this thread just woke is still on its way; for a read that wait is no
    // sign of long work, so it neither uses nor moves the learnt budget.
    if (woke_pool_thread) return spin_until(notified, kWokenThreadSpin);
    return read_spin.spin(notified);
  }
  // A write spins for that wake-up too, but only while its waits are short, and the wait
  // counts: writes waiting for the disk soon stop spinning, woken thread or not.
  return write_spin.spin(notified, woke_pool_thread ? kWokenThreadSpin : std::chrono::nanoseconds::zero());
}

void Parker::park_until(const Deadline& deadline, SpinPolicy spin) {
  if (!spin_for_unpark(spin)) sleep_until(deadline);
}

void Parker::sleep_until(const Deadline& deadline) {
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    state_.exchange(kEmpty, std::memory_order_acquire);  // notified meanwhile: consumed
    return;
  }
  // A spurious or interrupted futex wait sleeps again for what is left, and the whole sleep
  // still ends by kMaxSingleWait when the deadline is further away.
  const std::optional<Instant> cap = Instant::now().checked_add(Duration::from_chrono(kMaxSingleWait));
  const Deadline until = cap && (deadline.is_never() || *cap < *deadline.instant()) ? Deadline::at(*cap) : deadline;
  for (std::chrono::nanoseconds budget = until.wait_budget();
       budget > std::chrono::nanoseconds::zero() && state_.load(std::memory_order_acquire) == kSleeping;
       budget = until.wait_budget()) {
    futex_wait(state_, kSleeping, budget);
  }
  expected = kSleeping;
  if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel)) return;  // nobody came
  state_.exchange(kEmpty, std::memory_order_acquire);  // notified: consumed
}

}  // namespace quorvel
