// HandleProcess: the process a Database's or Session's native handle was opened in. In a
// child of fork() the handle's engine belongs to the parent: its threads do not exist there
// and its locks may be held forever, so the child never uses, locks or releases it. Closing
// it there only marks it closed in that process. Lock-free; shared by the object's callers.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/fork_generation.h"

namespace quorvel::python {

class HandleProcess {
 public:
  HandleProcess() noexcept : generation_(fork_generation()) {}
  HandleProcess(const HandleProcess&) = delete;
  HandleProcess& operator=(const HandleProcess&) = delete;

  bool is_current() const noexcept { return generation_ == fork_generation(); }
  // In another process: marks the handle closed there; true for the first call.
  bool abandon() noexcept { return !abandoned_.exchange(true, std::memory_order_relaxed); }
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t generation_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace quorvel::python
