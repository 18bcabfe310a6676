// WaitCheck: a check that the controlled waits of one thread run once the thread has slept
// in them for an interval, then at every further interval, for a caller that must look at
// something only it can see while its thread is blocked (the binding: Python's pending
// signals). A check that asks the waits to end makes them end as a cancelled token would,
// and every later controlled wait of the call ends at once the same way. Installed for one
// call on the waiting thread (ScopedWaitCheck); used only by that thread, so it has no lock.
#pragma once

#include <optional>

#include "runtime/instant.h"

namespace quorvel {

class WaitCheck {
 public:
  explicit WaitCheck(Duration interval) noexcept : interval_(interval) {}
  WaitCheck(const WaitCheck&) = delete;
  WaitCheck& operator=(const WaitCheck&) = delete;

  bool interrupted() const noexcept { return interrupted_; }
  // What a wait about to sleep until `deadline` sleeps until: the earlier of the deadline
  // and the next check. The first sleep of the call starts the interval.
  Deadline sleep_limit(const Deadline& deadline) noexcept;
  // After a sleep: runs the check when it is due. Whatever check() throws goes on.
  void run_if_due();

 protected:
  ~WaitCheck() = default;
  // True asks the waits to end.
  virtual bool check() = 0;

 private:
  const Duration interval_;
  std::optional<Instant> next_check_;
  bool interrupted_ = false;
};

// The check installed on this thread, or null.
WaitCheck* current_wait_check() noexcept;

// Installs a check on this thread for its scope, restoring the previous one after.
class ScopedWaitCheck {
 public:
  explicit ScopedWaitCheck(WaitCheck& check) noexcept;
  ~ScopedWaitCheck();
  ScopedWaitCheck(const ScopedWaitCheck&) = delete;
  ScopedWaitCheck& operator=(const ScopedWaitCheck&) = delete;

 private:
  WaitCheck* previous_;
};

}  // namespace quorvel
