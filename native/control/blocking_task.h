// Waiting for spawned blocking work (and for a scatter coordinator, awaited the same way).
// The work owns, by move, everything that must stay held until it ends (permit, lease, gate
// admission, session lock) and releases it before its result is delivered, so the waiter
// finds them free. A job that threw or never ran becomes Internal "blocking engine task
// failed" with the runtime's join failure as source.
#pragma once

#include "common/result.h"
#include "control/request_context.h"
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

// The plain join of open and close.
template <typename T>
Result<T> join_blocking_task(JoinHandle<Result<T>> handle) {
  return blocking_task_result(handle.join());
}

}  // namespace quorvel
