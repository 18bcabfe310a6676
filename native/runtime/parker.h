// Parker: the wake-up slot of one thread for one wait. The primitives and token callbacks
// the thread waits on call unpark() from any thread; the waiting thread parks. One kept
// flag, so an unpark that comes before park is not lost. mutex_ guards the flag; unpark
// signals while holding it, so the owner may destroy the Parker once it can see the wake-up.
#pragma once

#include <condition_variable>
#include <mutex>

#include "runtime/instant.h"

namespace quorvel {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void unpark() noexcept;
  // Returns after an unpark (consuming it), once the deadline is reached, or after
  // kMaxSingleWait, whichever comes first. Callers re-check their condition in a loop.
  void park_until(const Deadline& deadline);
  void park() { park_until(Deadline::never()); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool notified_ = false;
};

// Parks until the step (anything with `bool poll()` that unparks `parker` when it may have
// progressed) is complete. For the plain waits that nothing interrupts.
template <typename Step>
void park_until_ready(Parker& parker, Step& step) {
  while (!step.poll()) parker.park();
}

}  // namespace quorvel
