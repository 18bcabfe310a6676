#include "engine/migrate_operation.h"

#include <memory>
#include <optional>
#include <utility>

#include "control/blocking_task.h"
#include "migration/schema_migration_task.h"
#include "storage/root_coordination.h"

namespace quorvel {

namespace {

using ShardList = std::vector<ShardIndex>;

// Taken before the hand-over; a failure releases the permit, the session lock, then the
// guard (members end in reverse order), the gate returning to its state at entry.
struct MigrationHolds {
  std::optional<SchemaMigrationGuard> guard;
  std::optional<SessionLock> session_lock;
  std::optional<BlockingPermit> permit;
};

Status take_migration_holds(const Engine& engine, const SessionHandle& session, RequestContext& context,
                            MigrationHolds& holds) {
  // A session of another engine never touches this root's gate.
  if (session.engine_id != engine.engine_id) {
    return EngineError::failed_precondition(kSessionOfAnotherEngine);
  }
  // Before the gate, which a refusal leaves as it is: quiescence would wait for the
  // admission of a request suspended beneath the caller, on this session or any other.
  QV_RETURN_IF_ERROR(check_session_not_suspended(session));
  const std::shared_ptr<SchemaGate>& gate = engine.storage->coordination->gate;
  if (HeldBeneath::on_this_thread().contains(gate.get())) {
    return EngineError::failed_precondition(kWouldWaitForSuspended);
  }
  QV_ASSIGN_OR_RETURN(holds.guard, enter_schema_migration(gate));
  QV_RETURN_IF_ERROR(run_under_control(context, [&gate](Parker& parker) {
    return SchemaQuiescenceWait(*gate, parker);
  }));
  QV_ASSIGN_OR_RETURN(holds.session_lock, lock_open_session(engine.engine_id, session, context));
  QV_ASSIGN_OR_RETURN(holds.permit, acquire_blocking_permit(*engine.blocking_pool, context));
  return check_request_before_start(context);
}

struct MigrationJob {
  StorageRoot storage;  // a copy: the catalog and coordination stay shared with the engine
  ShardPools pools;
  std::string sql;
  std::optional<SchemaMigrationGuard> guard;
  OperationLease lease;
  SessionLock session_lock;
  std::shared_ptr<RequestControl> control;
  BlockingPermit permit;
};

// Idle connections were opened under the old schema; the pools open new ones lazily.
Result<ShardList> migrate_and_settle_gate(MigrationJob& job) {
  Result<ShardList> result = [&job]() -> Result<ShardList> {
    QV_RETURN_IF_ERROR(close_all_pools(job.pools));
    return run_schema_migration_task(job.storage, job.sql, *job.guard, job.control);
  }();
  if (result.ok()) {
    Status published = publish_schema_migration(std::move(*job.guard));
    if (!published.ok()) result = std::move(published).error();
  }
  // An unpublished guard puts back the state it remembers if the gate is still Migrating.
  job.guard.reset();
  return result;
}

Result<ShardList> run_migration_job(MigrationJob job) {
  Result<ShardList> result = finish_request(*job.control, migrate_and_settle_gate(job));
  job.session_lock.release();
  job.lease.release();
  job.storage = StorageRoot{};
  job.pools.clear();
  job.control.reset();
  job.permit.release();
  return result;
}

}  // namespace

Result<ShardList> run_migration(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                std::string sql, RequestOptions options) {
  QV_ASSIGN_OR_RETURN(RequestContext context, begin_engine_request(request_setup(engine), std::move(options)));
  MigrationHolds holds;
  if (Status taken = take_migration_holds(engine, session, context, holds); !taken.ok()) {
    Result<ShardList> failed = finish_request(*context.control(), Result<ShardList>(std::move(taken).error()));
    context.disarm_drop_guard();
    return failed;
  }
  MigrationJob job{*engine.storage,
                   engine.shard_pools,
                   std::move(sql),
                   std::move(holds.guard),
                   take_operation_lease(context),
                   std::move(*holds.session_lock),
                   context.control(),
                   std::move(*holds.permit)};
  auto migration =
      runtime.spawn_blocking([job = std::move(job)]() mutable { return run_migration_job(std::move(job)); });
  Result<ShardList> result = await_blocking_task(std::move(migration), context);
  context.disarm_drop_guard();
  return result;
}

}  // namespace quorvel
