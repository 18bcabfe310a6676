#include "control/blocking_engine_pool.h"

#include "common/invariant.h"

namespace quorvel {

std::shared_ptr<BlockingEnginePool> new_blocking_pool(std::size_t size) {
  if (size == 0) throw InvariantFailure("blocking pool must have active capacity");
  return std::make_shared<BlockingEnginePool>(size);
}

Result<BlockingPermit> BlockingPermitAcquire::take() {
  std::optional<BlockingPermit> permit = acquire_.take();
  if (!permit) {
    return EngineError(ErrorKind::Internal, "blocking engine pool closed unexpectedly", semaphore_closed_error());
  }
  return std::move(*permit);
}

Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool) {
  Parker parker;
  BlockingPermitAcquire acquire(pool, parker);
  park_until_ready(parker, acquire);
  return acquire.take();
}

Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool, RequestControl& control,
                                               const RequestWatch& watch) {
  return run_under_control(control, watch,
                           [&pool](Parker& parker) { return BlockingPermitAcquire(pool, parker); });
}

}  // namespace quorvel
