// ControlledWait: the one helper every interruptible wait goes through. It races a step
// against two cancellation tokens (a request or scatter token, and the engine token) and a
// deadline. A step is anything with `bool poll()` that is built on this wait's parker and
// unparks it when it may have progressed. The step is examined first, so a step that is
// ready wins over an interruption ready at the same moment; the three watch events are then
// examined in cyclic order from a random start, so no event is favoured. Lives on the
// waiting thread's stack; the tokens must outlive it.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/cancellation_token.h"
#include "runtime/instant.h"
#include "runtime/parker.h"

namespace quorvel {

enum class WaitInterruption : std::uint8_t { Cancelled, DeadlineElapsed };

class ControlledWait {
 public:
  ControlledWait(Deadline deadline, const CancellationToken& first, const CancellationToken& second)
      : deadline_(deadline), first_(first, parker_), second_(second, parker_) {}
  ControlledWait(const ControlledWait&) = delete;
  ControlledWait& operator=(const ControlledWait&) = delete;

  Parker& parker() noexcept { return parker_; }

  // None once the step is complete; otherwise the interruption that ended the wait. The
  // step is left as it is: destroying it abandons whatever it had not yet obtained.
  template <typename Step>
  std::optional<WaitInterruption> race(Step& step) {
    for (;;) {
      if (step.poll()) return std::nullopt;
      if (std::optional<WaitInterruption> interruption = poll_watch()) return interruption;
      parker_.park_until(deadline_);
    }
  }

  // Waits for the step alone, the watch no longer counting.
  template <typename Step>
  void wait(Step& step) {
    park_until_ready(parker_, step);
  }

  // The first ready event among the tokens and the deadline, from a random start.
  std::optional<WaitInterruption> poll_watch() const noexcept;

 private:
  Deadline deadline_;
  // Declared before the token waits: their callbacks unpark it until they are destroyed.
  Parker parker_;
  CancellationWait first_;
  CancellationWait second_;
};

}  // namespace quorvel
