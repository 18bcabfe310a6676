// The requests in progress on this thread, innermost last, how many of them are suspended,
// and what each holds or waits in line for before it hands its work over. While a request
// waits on its caller's thread, the binding may run Python signal handlers there
// (SuspendRequestsOnThread marks that window); whatever a handler calls runs beneath the
// waiting requests, which cannot go on before it returns. So it must not wait for them: a
// close of their engine interrupts them and leaves the leases their contexts still hold out
// of its drain, a request on their session fails at once, and a call that would wait for
// something they hold fails at once (HeldBeneath). Thread-local: a thread sees and changes
// only its own record, so there is no lock; a request outside a handler pays a few stores.
//
// Not covered: a wait through another thread. A handler that waits for a session lock whose
// holder waits for what the suspended request holds still ends only at its deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel {

class Lifecycle;
class RequestControl;

inline constexpr char kWouldWaitForSuspended[] =
    "this call would wait for a request suspended under this signal handler";

// Kept by RequestContext, on the thread that began the request, for the context's life.
void enter_request_on_thread(RequestControl& control, const Lifecycle& lifecycle);
void leave_request_on_thread(const RequestControl& control) noexcept;
// The context has moved its lease, and with it every hold, into the work, which ends them
// without this thread.
void note_lease_handed_over(const RequestControl& control) noexcept;
// The session check has begun: the request waits for its session lock or holds it.
void note_request_session(const RequestControl& control, std::uint64_t session_id) noexcept;

// The innermost request running on this thread holds or waits in line for `thing`, named by
// its address: a schema gate (an admission), a shard pool (a connection or a queue place,
// the permit granted to it included), a blocking pool (a permit). Nothing without a running
// request on this thread (the tasks and jobs of other threads).
void note_held_on_thread(const void* thing);

// For its scope, every request in progress on this thread counts as suspended.
class SuspendRequestsOnThread {
 public:
  SuspendRequestsOnThread() noexcept;
  ~SuspendRequestsOnThread();
  SuspendRequestsOnThread(const SuspendRequestsOnThread&) = delete;
  SuspendRequestsOnThread& operator=(const SuspendRequestsOnThread&) = delete;

 private:
  std::size_t previous_requests_;
  std::size_t previous_held_;
};

// What the requests suspended beneath a caller hold or wait in line for. A call that cannot
// take one of these things without waiting fails at once with FailedPrecondition
// kWouldWaitForSuspended and changes nothing; where it can take it at once, or nothing
// beneath holds it, it waits as before (so with several connections per shard, a call may
// be refused although another thread would have freed a connection). A snapshot: the caller
// takes it on its own thread and hands it to the tasks it starts on others, which apply the
// same rule. Empty, and free, outside a signal handler.
class HeldBeneath {
 public:
  HeldBeneath() = default;
  static HeldBeneath on_this_thread();

  bool contains(const void* thing) const noexcept;

 private:
  explicit HeldBeneath(std::shared_ptr<const std::vector<const void*>> things) noexcept
      : things_(std::move(things)) {}

  std::shared_ptr<const std::vector<const void*>> things_;  // none when empty
};

// True when a request on this session is suspended beneath the caller.
bool session_request_suspended(std::uint64_t session_id) noexcept;

struct SuspendedInterruption {
  bool interrupted = false;       // this call recorded Cancelled on at least one of them
  std::uint64_t held_leases = 0;  // the leases their contexts still hold
};

// Records Cancelled (running the interrupt callbacks) on every request of the engine whose
// lifecycle this is that is suspended beneath the caller.
SuspendedInterruption interrupt_suspended_requests(const Lifecycle& lifecycle);

}  // namespace quorvel
