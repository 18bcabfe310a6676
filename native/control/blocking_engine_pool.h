// BlockingEnginePool: the bound on one engine's concurrent blocking work: a fair semaphore
// of shards x connections_per_shard permits (1 to 512), created at open and never closed by
// the engine. An operation takes a permit before it spawns its blocking work and moves it
// into that work, which releases it when it ends. Every permit keeps the semaphore alive;
// the semaphore is the only shared state and has its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/result.h"
#include "control/request_context.h"
#include "control/suspended_requests.h"
#include "runtime/fair_semaphore.h"

namespace quorvel {

using BlockingPermit = FairSemaphore::Permit;

class BlockingEnginePool {
 public:
  explicit BlockingEnginePool(std::size_t size) : semaphore_(FairSemaphore::create(size)), size_(size) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t available_permits() const { return semaphore_->available_permits(); }
  const std::shared_ptr<FairSemaphore>& semaphore() const noexcept { return semaphore_; }

 private:
  std::shared_ptr<FairSemaphore> semaphore_;
  std::size_t size_;
};

// A pool of `size` permits; 0 is a broken invariant ("blocking pool must have active capacity").
std::shared_ptr<BlockingEnginePool> new_blocking_pool(std::size_t size);

// Waiting for a permit as a step; a closed semaphore gives Internal "blocking engine pool
// closed unexpectedly" with the semaphore's closed error as source. The pool counts as held
// by the request running on this thread (suspended_requests.h) from the start. When a
// request suspended beneath the caller holds or waits for a permit of this pool and none is
// free now, the step fails at once with FailedPrecondition kWouldWaitForSuspended and
// never joins the queue.
class BlockingPermitAcquire {
 public:
  BlockingPermitAcquire(const BlockingEnginePool& pool, Parker& parker, const HeldBeneath& beneath);
  bool poll() { return !acquire_ || acquire_->poll(); }
  Result<BlockingPermit> take();

 private:
  std::optional<FairSemaphore::Acquire> acquire_;
  std::optional<Result<BlockingPermit>> at_once_;  // beside a suspended holder: no queueing
};

// The plain wait of open and close.
Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool);
// The wait of a request or a scatter shard task, under its control (run_under_control): an
// interrupted wait takes no permit. `beneath`: what the requests suspended beneath the
// caller hold, handed to a scatter shard task by its request.
Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool, RequestControl& control,
                                               const RequestWatch& watch, const HeldBeneath& beneath);
// A context never leaves its caller's thread, so what is suspended beneath it is read there.
inline Result<BlockingPermit> acquire_blocking_permit(const BlockingEnginePool& pool, RequestContext& context) {
  return acquire_blocking_permit(pool, *context.control(), context.watch(), HeldBeneath::on_this_thread());
}

}  // namespace quorvel
