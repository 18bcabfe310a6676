/*
 * Creates blocking pools and acquires their permits, as a plain wait or a controlled step.
 * BlockingPermitAcquire decides at construction whether to queue on the fair semaphore or settle
 * at once; poll reports readiness and take then yields the permit or error.
 */
#include "control/blocking_engine_pool.h"

#include "common/invariant.h"

namespace quorvel {

std::shared_ptr<BlockingEnginePool> new_blocking_pool(std::size_t size) {
  if (size == 0) throw InvariantFailure("blocking pool must have active capacity");
  return std::make_shared<BlockingEnginePool>(size);
}

namespace {

EngineError pool_closed_error() {
  return EngineError(ErrorKind::Internal, "blocking engine pool closed unexpectedly", semaphore_closed_error());
}

}  // namespace

BlockingPermitAcquire::BlockingPermitAcquire(const BlockingEnginePool& pool, Parker& parker,
                                             const HeldBeneath& beneath) {
  note_held_on_thread(&pool);
  // No request suspended beneath holds this pool: queue normally and let the parker wake the
  // caller.
  if (!beneath.contains(&pool)) {
    acquire_.emplace(pool.semaphore(), parker);
    return;
  }
  FairSemaphore::TryAcquire now = pool.semaphore()->try_acquire();
  if (now.permit) {
    at_once_.emplace(std::move(*now.permit));
  } else {
    // A closed semaphore is Internal; one merely out of permits fails with FailedPrecondition
    // rather than queueing.
    at_once_.emplace(now.closed ? pool_closed_error() : EngineError::failed_precondition(kWouldWaitForSuspended));
  }
}

Result<BlockingPermit> BlockingPermitAcquire::take() {
  // An immediate outcome wins; poll() was already true for it because acquire_ stays empty.
  if (at_once_) return std::move(*at_once_);
  std::optional<BlockingPermit> permit = acquire_->take();
  if (!permit) return pool_closed_error();
  return std::move(*permit);
}

Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool) {
  Parker parker;
  BlockingPermitAcquire acquire(pool, parker, HeldBeneath());
  park_until_ready(parker, acquire);
  return acquire.take();
}

Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool, RequestControl& control,
                                               const RequestWatch& watch, const HeldBeneath& beneath) {
  return run_under_control(control, watch, [&pool, &beneath](Parker& parker) {
    return BlockingPermitAcquire(pool, parker, beneath);
  });
}

}  // namespace quorvel
