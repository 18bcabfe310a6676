// The requests in progress on this thread, innermost last, and how many of them are
// suspended. While a request waits on its caller's thread, the binding may run Python signal
// handlers there (SuspendRequestsOnThread marks that window); whatever a handler calls runs
// beneath the waiting requests, which cannot go on before it returns. So it must not wait
// for them: a close of their engine interrupts them and leaves the leases their contexts
// still hold out of its drain, and a request on their session fails at once. Thread-local:
// a thread sees and changes only its own record, so there is no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

class Lifecycle;
class RequestControl;

// Kept by RequestContext, on the thread that began the request, for the context's life.
void enter_request_on_thread(RequestControl& control, const Lifecycle& lifecycle);
void leave_request_on_thread(const RequestControl& control) noexcept;
// The context has moved its lease into the work, which ends it without this thread.
void note_lease_handed_over(const RequestControl& control) noexcept;
// The session check has begun: the request waits for its session lock or holds it.
void note_request_session(const RequestControl& control, std::uint64_t session_id) noexcept;

// For its scope, every request in progress on this thread counts as suspended.
class SuspendRequestsOnThread {
 public:
  SuspendRequestsOnThread() noexcept;
  ~SuspendRequestsOnThread();
  SuspendRequestsOnThread(const SuspendRequestsOnThread&) = delete;
  SuspendRequestsOnThread& operator=(const SuspendRequestsOnThread&) = delete;

 private:
  std::size_t previous_;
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
