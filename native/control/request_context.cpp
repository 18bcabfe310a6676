/*
 * Starts an engine request and owns its per-request state. begin_engine_request admits the
 * request, picks the earlier deadline, builds a RequestContext and runs the pre-start check.
 * take_operation_lease later moves the lease out for blocking work. The destructor undoes the
 * constructor in a fixed order: the drop guard records cancellation if still armed, the lease
 * returns its unit, and the request leaves the thread's record.
 */
#include "control/request_context.h"

#include "common/invariant.h"
#include "control/suspended_requests.h"

namespace quorvel {

RequestContext::RequestContext(const Lifecycle& lifecycle, std::uint64_t max_rows, std::uint64_t max_bytes,
                               OperationLease lease, std::shared_ptr<RequestControl> control,
                               CancellationToken request_token, CancellationToken engine_token, Deadline deadline)
    : max_rows_(max_rows),
      max_bytes_(max_bytes),
      drop_guard_(control),
      lease_(std::move(lease)),
      control_(std::move(control)),
      request_token_(std::move(request_token)),
      engine_token_(std::move(engine_token)),
      deadline_(deadline) {
  // Puts the request on this thread's record of requests in progress; the destructor's
  // leave_request_on_thread removes it.
  enter_request_on_thread(*control_, lifecycle);
}

RequestContext::~RequestContext() {
  drop_guard_.cancel_request_on_drop();
  // Reset explicitly so the unit returns here, after the guard has acted, rather than later during
  // member destruction.
  lease_.reset();
  if (control_) leave_request_on_thread(*control_);  // a moved-from context has none
}

Result<RequestContext> begin_engine_request(const RequestSetup& engine, RequestOptions options) {
  QV_ASSIGN_OR_RETURN(OperationLease lease, admit_engine_operation(engine.lifecycle));
  Instant now = Instant::now();
  Deadline deadline = options.deadline;
  if (engine.request_timeout) {
    std::optional<Instant> configured = now.checked_add(Duration::from_chrono(*engine.request_timeout));
    // A 30 s configured timeout against an options deadline 5 s away keeps the 5 s one; against
    // Deadline::never() it becomes now + 30 s. An overflowing sum keeps the options' deadline.
    if (configured && (deadline.is_never() || *configured < *deadline.instant())) {
      deadline = Deadline::at(*configured);
    }
  }
  RequestContext context(*engine.lifecycle, engine.max_result_rows, engine.max_result_bytes, std::move(lease),
                         std::make_shared<RequestControl>(deadline), std::move(options.token),
                         engine.engine_token, deadline);
  // The failed context is released here, giving back the lease.
  QV_RETURN_IF_ERROR(check_request_before_start(context));
  return context;
}

Status check_request_before_start(RequestControl& control, const RequestWatch& watch) {
  // Cancellation is tested before the deadline, so when both hold the outcome is Cancelled.
  if (watch.request_token.is_cancelled() || watch.engine_token.is_cancelled()) {
    record_interruption(control, RequestOutcome::Cancelled);
    return interruption_error(RequestOutcome::Cancelled);
  }
  if (watch.deadline.reached()) {
    record_interruption(control, RequestOutcome::DeadlineElapsed);
    return interruption_error(RequestOutcome::DeadlineElapsed);
  }
  return ok_status();
}

OperationLease take_operation_lease(RequestContext& context) {
  // An empty optional means the lease was already taken.
  if (!context.lease_) throw InvariantFailure("an operation moves its lifecycle lease only once");
  OperationLease lease = std::move(*context.lease_);
  // The reset leaves the optional empty, so a second take throws and the destructor has no lease
  // to release.
  context.lease_.reset();
  note_lease_handed_over(*context.control_);
  return lease;
}

}  // namespace quorvel
