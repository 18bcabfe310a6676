// RequestControl: the shared control record of one request: the interruption outcome
// recorded at most once (cancelled or deadline elapsed), the phase, the interrupt callback
// of the SQLite work in flight, and the immutable deadline. Held by the request's context,
// its drop guard and the work it runs on other threads. mutex_ guards callback, phase and
// outcome; it is a plain mutex used whatever happened elsewhere, held only for a few bytes
// and a reference count, never while the callback runs. The deadline is read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/result.h"
#include "runtime/cancellation_token.h"
#include "runtime/instant.h"

namespace quorvel {

enum class RequestOutcome : std::uint8_t { Cancelled = 0, DeadlineElapsed = 1, None = 2 };

// What a recording runs to interrupt the request's work in flight: it may run on any thread,
// after the control's mutex is released, and at the same time as clear_interrupt_callback or
// finish_request on another thread. So whatever it calls must stay valid on its own: hold
// shared references (the SQLite side goes through its InterruptHandle), never borrowed ones.
class InterruptCallback {
 public:
  virtual ~InterruptCallback() = default;
  virtual void interrupt() noexcept = 0;
};

template <typename F>
std::shared_ptr<InterruptCallback> make_interrupt_callback(F action) {
  struct Callback final : InterruptCallback {
    explicit Callback(F f) : action(std::move(f)) {}
    void interrupt() noexcept override { action(); }
    F action;
  };
  return std::make_shared<Callback>(std::move(action));
}

// An interrupt callback that cancels `token` (query_logical's scatter token).
std::shared_ptr<InterruptCallback> cancel_token_callback(CancellationToken token);

class RequestControl {
 public:
  explicit RequestControl(Deadline deadline) noexcept : deadline_(deadline) {}
  RequestControl(const RequestControl&) = delete;
  RequestControl& operator=(const RequestControl&) = delete;

  const Deadline& deadline() const noexcept { return deadline_; }

 private:
  enum class Phase : std::uint8_t { Running = 0, CallbackRegistered = 1, Finished = 2 };

  friend bool record_interruption(RequestControl& control, RequestOutcome outcome);
  friend RequestOutcome register_interrupt_callback(RequestControl& control,
                                                    std::shared_ptr<InterruptCallback> callback);
  friend RequestOutcome clear_interrupt_callback(RequestControl& control);
  friend RequestOutcome request_outcome(RequestControl& control);
  friend RequestOutcome mark_request_finished(RequestControl& control);

  std::unique_lock<std::mutex> lock_request_control() { return std::unique_lock(mutex_); }
  // Records DeadlineElapsed when the deadline is reached; the readers begin with it.
  void record_reached_deadline();

  std::mutex mutex_;
  std::shared_ptr<InterruptCallback> interrupt_callback_;
  Phase phase_ = Phase::Running;
  RequestOutcome outcome_ = RequestOutcome::None;
  const Deadline deadline_;
};

// Records Cancelled or DeadlineElapsed unless an outcome is already recorded or the request
// finished; runs the interrupt callback, outside the lock, when it records. True when this
// call recorded.
bool record_interruption(RequestControl& control, RequestOutcome outcome);

// Cancelled "the request was cancelled before the operation completed" or DeadlineExceeded
// "the request deadline elapsed", without a source.
EngineError interruption_error(RequestOutcome outcome);

// None: installed (replacing an earlier one). Otherwise the outcome already recorded, and
// the callback was not installed; the caller must not start its work then.
RequestOutcome register_interrupt_callback(RequestControl& control,
                                          std::shared_ptr<InterruptCallback> callback);
// Drops the callback and returns the outcome so far; a recorded one tells the SQLite work
// that its connection must not be reused.
RequestOutcome clear_interrupt_callback(RequestControl& control);
RequestOutcome request_outcome(RequestControl& control);
inline bool is_request_interrupted(RequestControl& control) {
  return request_outcome(control) != RequestOutcome::None;
}
// The body of the SQLite progress hook: true makes SQLite abandon the statement.
inline bool interruption_probe(RequestControl& control) { return is_request_interrupted(control); }

// The finishing half of finish_request: phase Finished, callback dropped, outcome returned.
RequestOutcome mark_request_finished(RequestControl& control);

// The request's final result. A success passes unchanged, even after an interruption; so
// does an error when nothing was recorded. An error after a recorded interruption becomes
// the interruption error, except DataCorruption: the database was just marked degraded,
// and the caller must learn that.
template <typename T>
Result<T> finish_request(RequestControl& control, Result<T> result) {
  RequestOutcome outcome = mark_request_finished(control);
  if (result.ok() || outcome == RequestOutcome::None ||
      result.error().kind() == ErrorKind::DataCorruption) {
    return result;
  }
  return interruption_error(outcome);
}

// Records Cancelled when released while armed: the request was abandoned before its result
// was final, so the work it started must be interrupted. Move-only.
class RequestDropGuard {
 public:
  explicit RequestDropGuard(std::shared_ptr<RequestControl> control) noexcept
      : control_(std::move(control)) {}
  RequestDropGuard(RequestDropGuard&& other) noexcept
      : control_(std::move(other.control_)), armed_(std::exchange(other.armed_, false)) {}
  RequestDropGuard& operator=(RequestDropGuard&&) = delete;
  ~RequestDropGuard() { cancel_request_on_drop(); }

  void disarm() noexcept { armed_ = false; }
  // The release of the guard; later calls do nothing.
  void cancel_request_on_drop() noexcept;

 private:
  std::shared_ptr<RequestControl> control_;
  bool armed_ = true;
};

}  // namespace quorvel
