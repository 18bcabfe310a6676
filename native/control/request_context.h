// RequestContext: owned by one running operation, on the thread that drives it: the
// request's limits, its drop guard, its operation lease (until moved into the blocking work),
// the shared RequestControl, the request and engine tokens and the deadline. Released in
// that order: the armed guard first (interrupting abandoned work), then the lease. Only the
// control inside it is shared. For its life the request is on its thread's record of
// requests in progress (suspended_requests.h); a context never leaves that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "control/lifecycle.h"
#include "control/request_control.h"
#include "control/request_options.h"
#include "control/request_watch.h"

namespace quorvel {

// What request setup reads of the engine record. Borrowed for the call.
struct RequestSetup {
  const std::shared_ptr<Lifecycle>& lifecycle;
  const CancellationToken& engine_token;
  std::uint64_t max_result_rows;
  std::uint64_t max_result_bytes;
  std::optional<std::chrono::nanoseconds> request_timeout;  // none: no configured timeout
};

class RequestContext {
 public:
  RequestContext(RequestContext&&) noexcept = default;
  RequestContext& operator=(RequestContext&&) = delete;
  RequestContext(const RequestContext&) = delete;
  ~RequestContext();

  std::uint64_t max_rows() const noexcept { return max_rows_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }
  const std::shared_ptr<RequestControl>& control() const noexcept { return control_; }
  const CancellationToken& request_token() const noexcept { return request_token_; }
  const CancellationToken& engine_token() const noexcept { return engine_token_; }
  const Deadline& deadline() const noexcept { return deadline_; }
  RequestWatch watch() const noexcept { return {deadline_, request_token_, engine_token_}; }

  // Once the operation holds its final result (from its own finish_request or the
  // controlled join), before it releases the context.
  void disarm_drop_guard() noexcept { drop_guard_.disarm(); }

 private:
  friend Result<RequestContext> begin_engine_request(const RequestSetup& engine, RequestOptions options);
  friend OperationLease take_operation_lease(RequestContext& context);
  RequestContext(const Lifecycle& lifecycle, std::uint64_t max_rows, std::uint64_t max_bytes, OperationLease lease,
                 std::shared_ptr<RequestControl> control, CancellationToken request_token,
                 CancellationToken engine_token, Deadline deadline);

  std::uint64_t max_rows_;
  std::uint64_t max_bytes_;
  RequestDropGuard drop_guard_;
  std::optional<OperationLease> lease_;
  std::shared_ptr<RequestControl> control_;
  CancellationToken request_token_;
  CancellationToken engine_token_;
  Deadline deadline_;
};

// Request setup: admission (its ShuttingDown error unchanged, before anything else), the
// deadline (the earlier of now + the configured timeout and the options' deadline), the
// limits, a new control, then the same check as check_request_before_start. A failed setup
// holds nothing afterwards.
Result<RequestContext> begin_engine_request(const RequestSetup& engine, RequestOptions options);

// The last check before work is handed to another thread; reads the two tokens (request
// first) and the deadline, never the recorded outcome, and records what it finds.
Status check_request_before_start(RequestControl& control, const RequestWatch& watch);
inline Status check_request_before_start(RequestContext& context) {
  return check_request_before_start(*context.control(), context.watch());
}

// Moves the lease out for the blocking work; a second take is a broken invariant.
OperationLease take_operation_lease(RequestContext& context);

// run_under_control and the controlled join with the context's control and watch.
template <typename MakeStep>
auto run_under_control(RequestContext& context, MakeStep&& make_step) {
  return run_under_control(*context.control(), context.watch(), std::forward<MakeStep>(make_step));
}
template <typename T>
JoinResult<T> join_under_control(JoinHandle<T>& handle, RequestContext& context,
                                 SpinPolicy spin = SpinPolicy::ParkAtOnce) {
  return join_under_control(handle, *context.control(), context.watch(), spin);
}

}  // namespace quorvel
