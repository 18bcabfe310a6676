/*
 * Runs a read planned through the logical catalog. query_logical_request takes the gate admission
 * and the session lock, then plans the statement. It hands both holds and the plan to
 * run_logical_query_plan, which sends a single-target plan to read_one_shard and any other plan to
 * read_scatter. With an empty catalog the plain query operation runs instead, and its one shard
 * becomes the reported list. A failure before a job or coordinator takes over the holds is
 * finished on the calling thread; after the hand-over the spawned work owns the holds and the
 * caller only awaits it.
 */
#include "engine/logical_query.h"

#include <optional>
#include <utility>

#include "control/blocking_engine_pool.h"
#include "control/blocking_task.h"
#include "engine/execute_query.h"
#include "engine/scatter_query.h"
#include "storage/request_job.h"
#include "storage/root_coordination.h"
#include "storage/shard_pool.h"

namespace quorvel {

namespace {

// One target: the query operation's steps on that shard. A failure before the hand-over is
// finished first; the permit and the lease go back when this returns, then the caller's
// session lock and gate admission.
Result<ResultSet> read_one_shard(Runtime& runtime, const Engine& engine, std::uint64_t session_id,
                                 RequestContext& context, LogicalQueryHolds& holds, ShardIndex shard,
                                 std::string sql, std::vector<SqlValue> params) {
  // Empty until taken; if a step fails, they end when this returns in reverse order of
  // declaration, the permit before the lease.
  std::optional<ConnectionLease> lease;
  std::optional<BlockingPermit> permit;
  // Gathers the steps in one lambda so that any failure comes out as a single Status, which is
  // finished below before anything is handed over.
  Status taken = [&]() -> Status {
    Result<ConnectionLease> acquired = run_under_control(context, [&](Parker& parker) {
      return ShardConnectionAcquire(engine.shard_pools, shard, ConnectionOwner::session(session_id), parker,
                                    HeldBeneath::on_this_thread());
    });
    if (!acquired.ok()) return std::move(acquired).error();
    lease.emplace(std::move(acquired).value());
    QV_ASSIGN_OR_RETURN(permit, acquire_blocking_permit(*engine.blocking_pool, context));
    return check_request_before_start(context);
  }();
  // Finishing here records the failure on the request control; the gate admission and the session
  // lock in `holds` stay with the caller and end when run_logical_query_plan returns.
  if (!taken.ok()) return finish_request(*context.control(), Result<ResultSet>(std::move(taken).error()));
  // From here the job owns the lease, the permit, the operation lease and both of the caller's
  // holds, leaving `holds` moved-from.
  QueryJob<SessionLock> job{
      ShardRequestWork{std::move(*lease), context.control(), std::move(sql), std::move(params)},
      context.max_rows(), context.max_bytes(),
      RequestJobHolds<SessionLock>{std::move(holds.gate), take_operation_lease(context),
                                   std::move(holds.session_lock), std::move(*permit)}};
  auto read = runtime.spawn_blocking([job = std::move(job)]() mutable { return run_query_job(std::move(job)); });
  // A read's result is due within microseconds, as for query.
  return await_blocking_task(std::move(read), context, SpinPolicy::SpinFirst);
}

// Several targets: the coordinating task takes over the holds; an interruption of this wait
// reaches the shards through the scatter token, and the wait goes on until they have ended.
Result<ResultSet> read_scatter(Runtime& runtime, const std::shared_ptr<const Engine>& engine,
                               std::uint64_t session_id, RequestContext& context, LogicalQueryHolds& holds,
                               std::vector<ShardIndex> targets, std::string sql, std::vector<SqlValue> params) {
  RequestControl& control = *context.control();
  // Unlike the single-shard road, no connection or permit is taken here; only the start check runs
  // before the hand-over.
  if (Status ready = check_request_before_start(context); !ready.ok()) {
    return finish_request(control, Result<ResultSet>(std::move(ready).error()));
  }
  CancellationToken scatter_token = new_cancellation_token();
  // An interruption of the request cancels the scatter token through this callback; a request
  // already interrupted at registration fails here with the matching error, before any coordinator
  // exists.
  if (const RequestOutcome outcome = register_interrupt_callback(control, cancel_token_callback(scatter_token));
      outcome != RequestOutcome::None) {
    return finish_request(control, Result<ResultSet>(interruption_error(outcome)));
  }
  // The coordinator takes over everything the request holds; the SQL text and parameters go behind
  // shared pointers to const, so all the shard reads refer to one copy.
  ScatterQuery query{ConnectionOwner::session(session_id),
                     HeldBeneath::on_this_thread(),
                     std::move(targets),
                     context.deadline(),
                     take_operation_lease(context),
                     std::move(holds.gate),
                     std::move(holds.session_lock),
                     engine,
                     std::make_shared<const std::string>(std::move(sql)),
                     std::make_shared<const std::vector<SqlValue>>(std::move(params)),
                     std::move(scatter_token),
                     context.control(),
                     context.max_rows(),
                     context.max_bytes()};
  // Spawned as a task rather than a blocking job; it captures the runtime by reference, which the
  // await below keeps valid until the coordinator has ended.
  auto coordinator = runtime.spawn(
      [&runtime, query = std::move(query)]() mutable { return run_scatter_query(runtime, std::move(query)); });
  // No spin policy is passed here, unlike the single-shard read.
  return await_blocking_task(std::move(coordinator), context);
}

}  // namespace

Result<LogicalQueryOutcome> query_logical_request(Runtime& runtime, const std::shared_ptr<const Engine>& engine,
                                                  const SessionHandle& session, std::string sql,
                                                  std::vector<SqlValue> params, RequestOptions options) {
  // With no table registered there is nothing to plan against, so the query operation runs with
  // its own request context and requires the routing key.
  if (catalog_has_no_tables(*engine->storage)) {
    QV_ASSIGN_OR_RETURN(QueryOutcome outcome, query_request(runtime, *engine, session, std::move(sql),
                                                            std::move(params), std::move(options)));
    return LogicalQueryOutcome{std::move(outcome.result), {outcome.shard}};
  }
  // A failure to begin the request returns directly, with no holds taken and nothing to finish.
  QV_ASSIGN_OR_RETURN(RequestContext context, begin_engine_request(request_setup(*engine), std::move(options)));
  std::optional<SchemaOperationGuard> gate;
  std::optional<SessionLock> session_lock;
  // Admission, session lock and planning share one lambda so that any of their failures is
  // finished the same way below; holds already taken end when this function returns.
  Result<LogicalQueryPlan> plan = [&]() -> Result<LogicalQueryPlan> {
    QV_ASSIGN_OR_RETURN(gate, admit_schema_operation(engine->storage->coordination->gate));
    QV_ASSIGN_OR_RETURN(session_lock, lock_open_session(engine->engine_id, session, context));
    // The session's front-end cache is used only while the session lock is held.
    return plan_logical_query(*engine->storage->catalog, (**session_lock).front_ends, sql, params);
  }();
  if (!plan.ok()) {
    Result<LogicalQueryOutcome> failed =
        finish_request(*context.control(), Result<LogicalQueryOutcome>(std::move(plan).error()));
    context.disarm_drop_guard();
    return failed;
  }
  return run_logical_query_plan(runtime, engine, session.session_id, context,
                                LogicalQueryHolds{std::move(*gate), std::move(*session_lock)}, std::move(plan).value(),
                                std::move(params));
}

Result<LogicalQueryOutcome> run_logical_query_plan(Runtime& runtime, const std::shared_ptr<const Engine>& engine,
                                                   std::uint64_t session_id, RequestContext& context,
                                                   LogicalQueryHolds holds, LogicalQueryPlan plan,
                                                   std::vector<SqlValue> params) {
  // Exactly one shard takes the single-query road; any other count, zero included, goes to the
  // scatter read.
  Result<ResultSet> result =
      plan.shards.size() == 1
          ? read_one_shard(runtime, *engine, session_id, context, holds, plan.shards.front(), std::move(plan.sql),
                           std::move(params))
          : read_scatter(runtime, engine, session_id, context, holds, plan.shards, std::move(plan.sql),
                         std::move(params));
  // Both roads have finished the request by now, so the drop guard is disarmed whether or not they
  // succeeded.
  context.disarm_drop_guard();
  if (!result.ok()) return std::move(result).error();
  // plan.shards is still intact here: only plan.sql was moved, and the scatter road received a
  // copy of the shard list.
  return LogicalQueryOutcome{std::move(result).value(), std::move(plan.shards)};
}

}  // namespace quorvel
