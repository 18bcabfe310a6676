// ControlledWait: the one helper every interruptible wait goes through. It races a step
// against two cancellation tokens (a request or scatter token, and the engine token) and a
// deadline. A step is anything with `bool poll()` that is built on this wait's parker and
// unparks it when it may have progressed. The step is examined first, so a step that is
// ready wins over an interruption ready at the same moment; the three watch events are then
// examined in cyclic order from a random start, so no event is favoured. The token wake-ups
// are registered only before the first sleep: a wait that is ready at once, or whose step
// comes while the parker spins (SpinPolicy), costs no registration (a cancellation in that
// spin is seen when it ends). The thread's WaitCheck, if one is
// installed, runs while the wait sleeps; once it asks for an end, the wait reports a
// cancellation. Lives on the waiting thread's stack; the tokens must outlive it.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/cancellation_token.h"
#include "runtime/instant.h"
#include "runtime/parker.h"
#include "runtime/wait_check.h"

namespace quorvel {

enum class WaitInterruption : std::uint8_t { Cancelled, DeadlineElapsed };

class ControlledWait {
 public:
  ControlledWait(Deadline deadline, const CancellationToken& first, const CancellationToken& second,
                 SpinPolicy spin = SpinPolicy::ParkAtOnce)
      : deadline_(deadline), first_(first), second_(second), spin_(spin), check_(current_wait_check()) {}
  ControlledWait(const ControlledWait&) = delete;
  ControlledWait& operator=(const ControlledWait&) = delete;

  Parker& parker() noexcept { return parker_; }

  // None once the step is complete; otherwise the interruption that ended the wait. The
  // step is left as it is: destroying it abandons whatever it had not yet obtained.
  template <typename Step>
  std::optional<WaitInterruption> race(Step& step) {
    if (step.poll()) return std::nullopt;
    for (;;) {
      if (std::optional<WaitInterruption> interruption = poll_watch()) return interruption;
      if (!parker_.spin_for_unpark(spin_)) {
        if (!first_wait_) {
          // Registered before the step and the watch are read again, so a cancel in between
          // still unparks.
          first_wait_.emplace(first_, parker_);
          second_wait_.emplace(second_, parker_);
          if (step.poll()) return std::nullopt;
          if (std::optional<WaitInterruption> interruption = poll_watch()) return interruption;
        }
        sleep();
      }
      if (step.poll()) return std::nullopt;
    }
  }

  // Waits for the step alone, the watch no longer counting.
  template <typename Step>
  void wait(Step& step) {
    park_until_ready(parker_, step);
  }

  // The first ready event among the tokens and the deadline, from a random start; a check
  // that asked for an end counts as a cancellation.
  std::optional<WaitInterruption> poll_watch() const noexcept;

 private:
  // Sleeps until an unpark or the deadline, and runs the thread's check when it is due.
  void sleep();

  Deadline deadline_;
  const CancellationToken& first_;
  const CancellationToken& second_;
  SpinPolicy spin_;
  WaitCheck* const check_;
  // Declared before the token waits: their callbacks unpark it until they are destroyed.
  Parker parker_;
  std::optional<CancellationWait> first_wait_;
  std::optional<CancellationWait> second_wait_;
};

}  // namespace quorvel
