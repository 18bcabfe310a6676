#include <utility>

#include "control/blocking_task.h"
#include "control/suspended_requests.h"
#include "engine/engine.h"
#include "storage/root_coordination.h"
#include "storage/root_use.h"

namespace quorvel {

Result<bool> shutdown_engine(Runtime& runtime, const DatabaseHandle& handle) {
  Engine& engine = *handle.engine;
  const std::chrono::nanoseconds grace = engine.config.shutdown_grace;
  // A close from a signal handler that runs beneath a request of this engine on this thread:
  // that request cannot go on before the close returns, so it is cancelled now (stopping the
  // work it started), and the drain waits for its work but not for the lease it still holds.
  const SuspendedInterruption suspended = interrupt_suspended_requests(*engine.lifecycle);
  // Every return below releases the lock with this guard, unless the final task took it.
  ShutdownLock::Guard lock = engine.shutdown_lock->lock();
  if (std::optional<bool> stored = engine.lifecycle->stored_shutdown_outcome()) return *stored;

  engine.lifecycle->begin_draining();
  if (suspended.interrupted) engine.lifecycle->mark_shutdown_forced();
  bool forced = true;
  if (engine.lifecycle->wait_operations_drained(grace, suspended.held_leases) == DrainResult::Drained) {
    forced = engine.lifecycle->shutdown_was_forced();
  } else {
    engine.lifecycle->mark_shutdown_forced();
    engine.engine_token.cancel();
    if (engine.lifecycle->wait_operations_drained(grace, suspended.held_leases) == DrainResult::TimedOut) {
      return EngineError::deadline_exceeded("engine shutdown timed out while cancelled operations were cleaning up");
    }
  }
  // Only the suspended requests are left. Once they go on, the engine token ends their
  // remaining steps before they take anything more of the stopped engine.
  if (suspended.interrupted) engine.engine_token.cancel();

  QV_ASSIGN_OR_RETURN(BlockingPermit permit, acquire_blocking_permit(*engine.blocking_pool));
  // The final task releases the shutdown lock only after finish_shutdown, so a close that
  // waited on the lock finds the stored outcome. Once stopped, the engine's catalog leaves the
  // root's live catalogs (the sessions that keep it alive hold no handle on the root: an open
  // or a registration no longer has to agree with it) and the engine ends its root's open
  // use: a child forked from then on may open the root.
  auto closing = runtime.spawn_blocking([pools = engine.shard_pools, lifecycle = engine.lifecycle,
                                         storage = engine.storage, lock = std::move(lock), forced,
                                         permit = std::move(permit)]() mutable {
    Result<std::uint64_t> closed = close_all_pools(pools);
    if (closed.ok()) {
      lifecycle->finish_shutdown(forced);
      // Refused only by a poisoned catalog lock, which then refuses every later use of the list.
      Status withdrawn = withdraw_live_catalog(*storage->coordination, *storage->catalog);
      static_cast<void>(withdrawn);
      if (storage->open_use != nullptr) storage->open_use->end();
    }
    storage.reset();
    lock.release();
    pools.clear();
    lifecycle.reset();
    permit.release();
    return closed;
  });
  QV_RETURN_IF_ERROR(join_blocking_task(std::move(closing)));
  return forced;
}

}  // namespace quorvel
