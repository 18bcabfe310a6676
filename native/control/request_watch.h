// The interruption watch of a request (its deadline, its request token or a scatter token
// in that place, and the engine token) and the two rules for racing a wait against it:
// run_under_control for a wait before the work is handed over, which ends at once on an
// interruption; the controlled join for work already handed to another thread, which
// records the interruption (running the interrupt callback) and keeps waiting for the work.
// In both a step that is ready wins over an interruption ready at the same moment.
#pragma once

#include <optional>
#include <utility>

#include "control/request_control.h"
#include "runtime/controlled_wait.h"
#include "runtime/join_handle.h"

namespace quorvel {

// Borrowed for one wait: the tokens must outlive it.
struct RequestWatch {
  Deadline deadline;
  const CancellationToken& request_token;
  const CancellationToken& engine_token;
};

inline ControlledWait watch_request_control(const RequestWatch& watch, SpinPolicy spin = SpinPolicy::ParkAtOnce) {
  return ControlledWait(watch.deadline, watch.request_token, watch.engine_token, spin);
}

inline RequestOutcome to_request_outcome(WaitInterruption interruption) noexcept {
  return interruption == WaitInterruption::Cancelled ? RequestOutcome::Cancelled
                                                     : RequestOutcome::DeadlineElapsed;
}

// Races one wait before the hand-over. `make_step(Parker&)` builds the step (see
// ControlledWait) whose take() gives a Result<T>. Returns that result unchanged, or, when
// the watch fires first with outcome O, records O and returns interruption_error(O) (built
// from what this watch saw). The unfinished step is destroyed: nothing it had not yet
// obtained is taken.
template <typename MakeStep>
auto run_under_control(RequestControl& control, const RequestWatch& watch, MakeStep&& make_step)
    -> decltype(std::forward<MakeStep>(make_step)(std::declval<Parker&>()).take()) {
  ControlledWait wait = watch_request_control(watch);
  auto step = std::forward<MakeStep>(make_step)(wait.parker());
  if (std::optional<WaitInterruption> interruption = wait.race(step)) {
    RequestOutcome outcome = to_request_outcome(*interruption);
    record_interruption(control, outcome);
    return interruption_error(outcome);
  }
  return step.take();
}

// The controlled join: waits for handed-over work. When the watch fires first it records
// the interruption and then waits for the work alone; the work's own finish_request has
// already turned an error after the interruption into the interruption error. When the
// wait's check throws (the thread is being ended: a forced unwind), the work is cancelled
// and waited for before the unwind goes on, so it never outlives its request. Only work
// that may end within microseconds (a read, a write that changes nothing) is worth a spin
// (parker.h).
template <typename T>
JoinResult<T> join_under_control(JoinHandle<T>& handle, RequestControl& control, const RequestWatch& watch,
                                 SpinPolicy spin = SpinPolicy::ParkAtOnce) {
  ControlledWait wait = watch_request_control(watch, spin);
  typename JoinHandle<T>::Wait join(handle, wait.parker());
  std::optional<WaitInterruption> interruption;
  try {
    interruption = wait.race(join);
  } catch (...) {
    record_interruption(control, RequestOutcome::Cancelled);
    wait.wait(join);
    throw;
  }
  if (interruption) {
    record_interruption(control, to_request_outcome(*interruption));
    wait.wait(join);
  }
  return join.take();
}

}  // namespace quorvel
