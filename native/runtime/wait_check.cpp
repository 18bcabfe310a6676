/*
 * Caps each sleep of a controlled wait at the next check time and runs check() once that time has
 * passed. The thread-local pointer that ScopedWaitCheck swaps is how waits find this thread's
 * check.
 */
#include "runtime/wait_check.h"

namespace quorvel {

namespace {

thread_local WaitCheck* installed_check = nullptr;

}  // namespace

Deadline WaitCheck::sleep_limit(const Deadline& deadline) noexcept {
  if (!next_check_) {
    // An interval past the clock's range never comes.
    next_check_ = Instant::now().checked_add(interval_);
    // When even the first check time overflows, next_check_ stays empty: run_if_due never runs the
    // check and every sleep keeps its own deadline.
    if (!next_check_) return deadline;
  }
  if (deadline.instant() && *deadline.instant() <= *next_check_) return deadline;
  return Deadline::at(*next_check_);
}

void WaitCheck::run_if_due() {
  if (interrupted_ || !next_check_) return;
  const Instant now = Instant::now();
  if (now < *next_check_) return;
  // Once check() returns true, the early return above skips every later check.
  interrupted_ = check();
  next_check_ = now.checked_add(interval_);
}

WaitCheck* current_wait_check() noexcept { return installed_check; }

ScopedWaitCheck::ScopedWaitCheck(WaitCheck& check) noexcept : previous_(installed_check) {
  installed_check = &check;
}

ScopedWaitCheck::~ScopedWaitCheck() { installed_check = previous_; }

}  // namespace quorvel
