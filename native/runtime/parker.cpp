#include "runtime/parker.h"

#include "runtime/spin_wait.h"

namespace quorvel {

void Parker::unpark() noexcept {
  // Past this exchange a waiter that was not asleep may return and destroy the Parker.
  if (state_.exchange(kNotified, std::memory_order_acq_rel) != kSleeping) return;
  // The waiter stays asleep (or waits for this signal) until signalled_ is set, so the
  // Parker lives until the lock is released.
  std::lock_guard lock(mutex_);
  signalled_ = true;
  wake_.notify_one();
}

bool Parker::consume_notification() noexcept {
  std::uint8_t expected = kNotified;
  return state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire, std::memory_order_relaxed);
}

namespace {

// The waits of one thread on the request path are alike, so it learns one budget.
thread_local SpinWait request_spin(kRequestSpin);

}  // namespace

bool Parker::spin_for_unpark(SpinPolicy spin) noexcept {
  auto notified = [this] { return consume_notification(); };
  const bool woke_pool_thread = take_woken_pool_thread();
  if (spin == SpinPolicy::ParkAtOnce) return notified();
  // A pool thread this thread just woke is still on its way; that wait is no sign of long
  // work, so it neither uses nor moves the learnt budget.
  if (woke_pool_thread) return spin_until(notified, kWokenThreadSpin);
  return request_spin.spin(notified);
}

void Parker::park_until(const Deadline& deadline, SpinPolicy spin) {
  if (!spin_for_unpark(spin)) sleep_until(deadline);
}

void Parker::sleep_until(const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  std::uint8_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    state_.exchange(kEmpty, std::memory_order_acquire);  // notified meanwhile: consumed
    return;
  }
  std::chrono::nanoseconds budget = deadline.wait_budget();
  if (budget > std::chrono::nanoseconds::zero()) {
    wake_.wait_for(lock, budget, [this] { return signalled_; });
  }
  if (!signalled_) {
    expected = kSleeping;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel)) return;  // nobody came
    // An unpark found this waiter asleep and is on its way to the lock: wait for it, so
    // it never touches a destroyed Parker.
    wake_.wait(lock, [this] { return signalled_; });
  }
  signalled_ = false;
  state_.exchange(kEmpty, std::memory_order_acquire);
}

}  // namespace quorvel
