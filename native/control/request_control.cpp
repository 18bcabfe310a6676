/*
 * Keeps a request's interruption state: the first recorded outcome wins, and recording it runs the
 * installed interrupt callback. Work on another thread installs its callback with
 * register_interrupt_callback before starting and removes it with clear_interrupt_callback.
 * mark_request_finished ends the request, after which no interruption is recorded. A removed or
 * replaced callback is moved into a local and released after the mutex, and the callback itself
 * runs outside it.
 */
#include "control/request_control.h"

#include "common/invariant.h"

namespace quorvel {

std::shared_ptr<InterruptCallback> cancel_token_callback(CancellationToken token) {
  // The lambda owns its own token copy, so the callback does not depend on the caller's token
  // staying alive.
  return make_interrupt_callback([token = std::move(token)]() mutable { token.cancel(); });
}

void RequestControl::record_reached_deadline() {
  // Readers call this first, so an elapsed deadline becomes the outcome even when nothing else
  // recorded it.
  if (deadline_.reached()) record_interruption(*this, RequestOutcome::DeadlineElapsed);
}

bool record_interruption(RequestControl& control, RequestOutcome outcome) {
  std::shared_ptr<InterruptCallback> callback;
  {
    std::unique_lock lock = control.lock_request_control();
    // After Finished the result is final, and an existing outcome is never overwritten: Cancelled
    // followed by DeadlineElapsed leaves Cancelled and returns false.
    if (control.phase_ == RequestControl::Phase::Finished || control.outcome_ != RequestOutcome::None) {
      return false;
    }
    control.outcome_ = outcome;
    // The shared_ptr copy keeps the callback alive if it is cleared while running. Running it
    // after the lock is released lets it call back into this control without deadlock.
    callback = control.interrupt_callback_;
  }
  if (callback != nullptr) callback->interrupt();
  return true;
}

EngineError interruption_error(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::Cancelled:
      return EngineError::cancelled("the request was cancelled before the operation completed");
    case RequestOutcome::DeadlineElapsed:
      return EngineError::deadline_exceeded("the request deadline elapsed");
    case RequestOutcome::None:
      break;
  }
  // Reached only for None, which is not an interruption.
  throw InvariantFailure("an interruption error needs a recorded interruption");
}

RequestOutcome register_interrupt_callback(RequestControl& control,
                                          std::shared_ptr<InterruptCallback> callback) {
  // Checked before installing, so work whose deadline has already passed is refused instead of
  // started.
  control.record_reached_deadline();
  std::shared_ptr<InterruptCallback> replaced;
  std::unique_lock lock = control.lock_request_control();
  if (control.outcome_ != RequestOutcome::None) return control.outcome_;
  control.phase_ = RequestControl::Phase::CallbackRegistered;
  replaced = std::exchange(control.interrupt_callback_, std::move(callback));
  // The earlier callback held in replaced is destroyed after the unlock, on return.
  lock.unlock();
  return RequestOutcome::None;
}

RequestOutcome clear_interrupt_callback(RequestControl& control) {
  std::shared_ptr<InterruptCallback> dropped;
  std::unique_lock lock = control.lock_request_control();
  dropped = std::move(control.interrupt_callback_);
  // Finished is kept, so a request that has already finished is not put back to Running.
  if (control.phase_ == RequestControl::Phase::CallbackRegistered) {
    control.phase_ = RequestControl::Phase::Running;
  }
  RequestOutcome outcome = control.outcome_;
  lock.unlock();
  return outcome;
}

RequestOutcome request_outcome(RequestControl& control) {
  control.record_reached_deadline();
  std::unique_lock lock = control.lock_request_control();
  return control.outcome_;
}

RequestOutcome mark_request_finished(RequestControl& control) {
  std::shared_ptr<InterruptCallback> dropped;
  std::unique_lock lock = control.lock_request_control();
  // From here on, record_interruption returns false for this control.
  control.phase_ = RequestControl::Phase::Finished;
  dropped = std::move(control.interrupt_callback_);
  RequestOutcome outcome = control.outcome_;
  lock.unlock();
  return outcome;
}

void RequestDropGuard::cancel_request_on_drop() noexcept {
  if (!armed_ || control_ == nullptr) return;
  // Disarmed before recording, so a second call, including the destructor's after an explicit
  // call, does nothing.
  armed_ = false;
  record_interruption(*control_, RequestOutcome::Cancelled);
}

}  // namespace quorvel
