// Waiting for spawned blocking work (and for a scatter coordinator, awaited the same way).
// The work owns, by move, everything that must stay held until it ends (permit, lease, gate
// admission, session lock) and releases it before its result is delivered, so the waiter
// finds them free. A job that threw or never ran becomes Internal "blocking engine task
// failed" with the runtime's join failure as source.
#pragma once

#include <optional>

#include "common/result.h"
#include "control/request_context.h"
#include "runtime/cancellation_token.h"
#include "runtime/controlled_wait.h"
#include "runtime/join_handle.h"

namespace quorvel {

inline constexpr char kBlockingTaskFailed[] = "blocking engine task failed";

template <typename T>
Result<T> blocking_task_result(JoinResult<Result<T>> joined) {
  if (!joined.ok()) return task_failure_error(ErrorKind::Internal, kBlockingTaskFailed, joined.failure());
  return std::move(joined).value();
}

// The controlled join of a request: an interruption is recorded (interrupting the SQLite
// work through its callback) and the wait goes on until the work has ended; its result is
// returned as the work's finish_request left it. SpinPolicy::SpinFirst only for reads,
// SpinWhileShort only for writes (see parker.h).
template <typename T>
Result<T> await_blocking_task(JoinHandle<Result<T>> handle, RequestControl& control, const RequestWatch& watch,
                              SpinPolicy spin = SpinPolicy::ParkAtOnce) {
  return blocking_task_result(join_under_control(handle, control, watch, spin));
}
template <typename T>
Result<T> await_blocking_task(JoinHandle<Result<T>> handle, RequestContext& context,
                              SpinPolicy spin = SpinPolicy::ParkAtOnce) {
  return await_blocking_task(std::move(handle), *context.control(), context.watch(), spin);
}

// The plain join of close.
template <typename T>
Result<T> join_blocking_task(JoinHandle<Result<T>> handle) {
  return blocking_task_result(handle.join());
}

// The join of open, whose work ends early once `cancel` is cancelled. It watches nothing but
// the thread's wait check (the binding's signal check): once that asks for an end, it cancels
// the work, waits for it to end, drops whatever it produced and returns Cancelled "the request
// was cancelled before the operation completed". When the check throws (the thread is being
// ended), the work is cancelled and waited for before the unwind goes on.
template <typename T>
Result<T> join_cancellable_task(JoinHandle<Result<T>> handle, CancellationToken& cancel) {
  const CancellationToken never = CancellationToken::never_cancelled();
  ControlledWait wait(Deadline::never(), never, never);
  typename JoinHandle<Result<T>>::Wait join(handle, wait.parker());
  std::optional<WaitInterruption> interruption;
  try {
    interruption = wait.race(join);
  } catch (...) {
    cancel.cancel();
    wait.wait(join);
    throw;
  }
  if (!interruption) return blocking_task_result(join.take());
  cancel.cancel();
  wait.wait(join);
  (void)join.take();
  return interruption_error(RequestOutcome::Cancelled);
}

}  // namespace quorvel
