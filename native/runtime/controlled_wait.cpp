/*
 * Implements ControlledWait's watch poll and sleep: poll_watch checks the thread's WaitCheck
 * first, then the two tokens and the deadline from a per-thread pseudo-random start, and sleep
 * parks until the deadline or the check's limit.
 */
#include "runtime/controlled_wait.h"

#include <functional>
#include <thread>

namespace quorvel {

namespace {

// xorshift64*: the fair start of each watch poll needs no cryptographic quality and no lock.
unsigned next_watch_start() noexcept {
  // Seeded once per thread from its id and the clock; or-ing in 1 keeps the state nonzero, since a
  // zero state would stay zero under these shifts.
  thread_local std::uint64_t state =
      (std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
       static_cast<std::uint64_t>(Instant::now().nanos())) |
      1U;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  // Yields 0, 1 or 2, the index of the event polled first.
  return static_cast<unsigned>(((state * 2685821657736338717ULL) >> 32) % 3);
}

}  // namespace

std::optional<WaitInterruption> ControlledWait::poll_watch() const noexcept {
  if (check_ != nullptr && check_->interrupted()) return WaitInterruption::Cancelled;
  unsigned start = next_watch_start();
  for (unsigned i = 0; i < 3; ++i) {
    switch ((start + i) % 3) {
      case 0:
        if (first_.is_cancelled()) return WaitInterruption::Cancelled;
        break;
      case 1:
        if (second_.is_cancelled()) return WaitInterruption::Cancelled;
        break;
      default:
        if (deadline_.reached()) return WaitInterruption::DeadlineElapsed;
        break;
    }
  }
  return std::nullopt;
}

void ControlledWait::sleep() {
  if (check_ == nullptr) {
    parker_.sleep_until(deadline_);
    return;
  }
  // The check's sleep_limit bounds the sleep and run_if_due runs after each wake; a check left
  // interrupted is reported as Cancelled by the next poll_watch.
  parker_.sleep_until(check_->sleep_limit(deadline_));
  check_->run_if_due();
}

}  // namespace quorvel
