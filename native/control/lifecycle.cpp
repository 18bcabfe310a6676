/*
 * Counts the engine's operations in flight and moves the engine from running to draining to
 * stopped. admit_engine_operation increments the count under the mutex, but only while Running,
 * and hands out an OperationLease. Releasing the lease decrements the count and wakes drain
 * waiters once it is at or below the target. begin_draining stops new admissions,
 * wait_operations_drained waits for the count to fall, and finish_shutdown records the outcome.
 */
#include "control/lifecycle.h"

#include <limits>

#include "runtime/instant.h"
#include "runtime/parker.h"

namespace quorvel {

OperationLease& OperationLease::operator=(OperationLease&& other) noexcept {
  // Self-assignment is skipped; otherwise release would give the unit back and leave this lease
  // empty.
  if (this != &other) {
    release();
    lifecycle_ = std::move(other.lifecycle_);
  }
  return *this;
}

void OperationLease::release() noexcept {
  if (lifecycle_ == nullptr) return;
  // Moving the pointer out first makes holds() false, so any later release does nothing. The local
  // copy also keeps the Lifecycle alive through release_one, even if this lease was its last
  // owner.
  std::shared_ptr<Lifecycle> lifecycle = std::move(lifecycle_);
  lifecycle->release_one();
}

Result<OperationLease> admit_engine_operation(const std::shared_ptr<Lifecycle>& lifecycle) {
  {
    std::lock_guard lock(lifecycle->mutex_);
    if (lifecycle->state_ != LifecycleState::Running) {
      return EngineError::shutting_down("the engine is draining and no longer accepts operations");
    }
    // At the maximum, one more increment would wrap to zero, so admission is refused instead.
    if (lifecycle->in_flight_ == std::numeric_limits<std::uint64_t>::max()) {
      return EngineError::shutting_down("the engine operation counter is exhausted");
    }
    ++lifecycle->in_flight_;
  }
  // The lease is built after the lock is released; the count already includes it.
  return OperationLease(lifecycle);
}

void Lifecycle::release_one() noexcept {
  std::lock_guard lock(mutex_);
  // The guard keeps the count from wrapping below zero.
  if (in_flight_ != 0) --in_flight_;
  // With the default target 0, waiters are woken only when the last lease ends; a drain with
  // left_out 2 is woken once two or fewer remain.
  if (in_flight_ <= drain_target_) drained_.notify_waiters();
}

LifecycleState Lifecycle::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

LifecycleState Lifecycle::begin_draining() {
  std::lock_guard lock(mutex_);
  if (state_ == LifecycleState::Running) {
    state_ = LifecycleState::Draining;
    // Waiters are woken so they re-read the count; a state already Draining or Stopped is left
    // unchanged and returned.
    drained_.notify_waiters();
  }
  return state_;
}

DrainResult Lifecycle::wait_operations_drained(std::chrono::nanoseconds grace, std::uint64_t left_out) {
  // A grace too large for the clock yields no instant, and the wait then has no deadline.
  std::optional<Instant> end = Instant::now().checked_add(Duration::from_chrono(grace));
  Deadline deadline = end ? Deadline::at(*end) : Deadline::never();
  {
    std::lock_guard lock(mutex_);
    // Stored under the mutex so that release_one compares against the same target the loop below
    // uses.
    drain_target_ = left_out;
  }
  Parker parker;
  for (;;) {
    // Registered before the count is read: a release to the target in between still wakes us.
    Notify::Waiter waiter(drained_, parker);
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ <= left_out) return DrainResult::Drained;
    }
    // A true poll means a notification arrived, and the outer loop then re-registers and re-reads
    // the count. The deadline is checked only when nothing has arrived.
    while (!waiter.poll()) {
      if (deadline.reached()) return DrainResult::TimedOut;
      parker.park_until(deadline);
    }
  }
}

void Lifecycle::finish_shutdown(bool forced) {
  std::lock_guard lock(mutex_);
  state_ = LifecycleState::Stopped;
  // This stores the given value as the outcome; forced_, set by mark_shutdown_forced, is a
  // separate flag.
  stored_outcome_ = forced;
  drained_.notify_waiters();
}

std::optional<bool> Lifecycle::stored_shutdown_outcome() const {
  std::lock_guard lock(mutex_);
  return stored_outcome_;
}

void Lifecycle::mark_shutdown_forced() {
  std::lock_guard lock(mutex_);
  forced_ = true;
}

bool Lifecycle::shutdown_was_forced() const {
  std::lock_guard lock(mutex_);
  return forced_;
}

}  // namespace quorvel
