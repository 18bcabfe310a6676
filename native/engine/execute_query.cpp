#include "engine/execute_query.h"

#include <optional>
#include <span>
#include <utility>

#include "catalog/routing.h"
#include "control/blocking_task.h"
#include "storage/request_job.h"
#include "storage/root_coordination.h"

namespace quorvel {
namespace {

// What a request takes between its gate admission and the hand-over to its job. Members
// end in reverse order, so a request that fails before the hand-over gives back the
// blocking permit and the connection lease, then the session lock, then the admission.
struct RequestHolds {
  std::optional<SchemaOperationGuard> gate;
  std::optional<SessionLock> session_lock;
  std::optional<ConnectionLease> lease;
  std::optional<BlockingPermit> permit;
};

// The shard that runs the request, from the session's routing key (read under its lock) or
// the catalog plan; `sql` becomes the text to run.
Result<ShardIndex> route_request(const Engine& engine, SessionState& state, std::string& sql,
                                 std::span<const SqlValue> params, RawSqlOperation operation) {
  std::optional<std::string_view> key;
  if (operation == RawSqlOperation::Query) {
    QV_ASSIGN_OR_RETURN(key, require_routing_key(state));
  } else if (state.routing_key) {
    key = *state.routing_key;
  }
  QV_ASSIGN_OR_RETURN(std::optional<RawSqlPlan> plan,
                      plan_raw_catalog_sql(*engine.storage, state.front_ends, key, sql, params, operation));
  if (!plan) {
    if (!key) return EngineError::invalid_argument(kSessionNoRoutingKey);
    return route_by_shard_key_hash(*engine.storage, state.routing_key_hash);
  }
  if (plan->route.kind == RawStatementRoute::Kind::GeneratedWrite) {
    if (operation == RawSqlOperation::Execute) {
      return EngineError::unsupported("generated-key INSERT requires the experimental-vtab feature");
    }
    return EngineError::internal("query planning unexpectedly produced a generated write");
  }
  sql = std::move(plan->sql);
  return plan->route.shard;
}

// Gate admission, session check, routing, connection checkout, blocking permit and the last
// check; everything taken lands in `holds`. Returns the target shard.
Result<ShardIndex> take_request_holds(const Engine& engine, const SessionHandle& session, RequestContext& context,
                                      std::string& sql, std::span<const SqlValue> params,
                                      RawSqlOperation operation, RequestHolds& holds) {
  QV_ASSIGN_OR_RETURN(holds.gate, admit_schema_operation(engine.storage->coordination->gate));
  QV_ASSIGN_OR_RETURN(holds.session_lock, lock_open_session(engine.engine_id, session, context));
  QV_ASSIGN_OR_RETURN(ShardIndex shard, route_request(engine, **holds.session_lock, sql, params, operation));
  const ConnectionOwner owner = ConnectionOwner::session(session.session_id);
  Result<ConnectionLease> lease = run_under_control(context, [&](Parker& parker) {
    return ShardConnectionAcquire(engine.shard_pools, shard, owner, parker, HeldBeneath::on_this_thread());
  });
  if (!lease.ok()) return std::move(lease).error();
  holds.lease.emplace(std::move(lease).value());
  QV_ASSIGN_OR_RETURN(holds.permit, acquire_blocking_permit(*engine.blocking_pool, context));
  QV_RETURN_IF_ERROR(check_request_before_start(context));
  return shard;
}

RequestJobHolds<SessionLock> hand_over_holds(RequestHolds& holds, RequestContext& context) {
  return RequestJobHolds<SessionLock>{std::move(*holds.gate), take_operation_lease(context),
                                      std::move(*holds.session_lock), std::move(*holds.permit)};
}

// The request road shared by execute and query. `start_job(work, holds, context)` spawns
// the operation's job and returns its join handle; the job has finished the request, so its
// result is returned as it comes. `shard` receives the target shard.
template <typename T, typename StartJob>
Result<T> run_routed_request(const Engine& engine, const SessionHandle& session, std::string sql,
                             std::vector<SqlValue> params, RequestOptions options, RawSqlOperation operation,
                             StartJob&& start_job, ShardIndex& shard) {
  QV_ASSIGN_OR_RETURN(RequestContext context, begin_engine_request(request_setup(engine), std::move(options)));
  RequestHolds holds;
  Result<ShardIndex> target = take_request_holds(engine, session, context, sql, params, operation, holds);
  if (!target.ok()) {
    Result<T> failed = finish_request(*context.control(), Result<T>(std::move(target).error()));
    context.disarm_drop_guard();
    return failed;
  }
  shard = *target;
  ShardRequestWork work{std::move(*holds.lease), context.control(), std::move(sql), std::move(params)};
  auto job = start_job(std::move(work), hand_over_holds(holds, context), context);
  // A read's result is due within microseconds; a write's when it changed nothing, else it
  // waits for the disk.
  const SpinPolicy spin = operation == RawSqlOperation::Query ? SpinPolicy::SpinFirst : SpinPolicy::SpinWhileShort;
  Result<T> result = await_blocking_task(std::move(job), context, spin);
  context.disarm_drop_guard();
  return result;
}

}  // namespace

Result<ExecuteOutcome> execute_request(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                       std::string sql, std::vector<SqlValue> params, RequestOptions options) {
  auto start_job = [&runtime](ShardRequestWork work, RequestJobHolds<SessionLock> holds, RequestContext&) {
    ExecuteJob<SessionLock> job{std::move(work), std::move(holds)};
    return runtime.spawn_blocking([job = std::move(job)]() mutable { return run_execute_job(std::move(job)); });
  };
  ShardIndex shard = 0;
  QV_ASSIGN_OR_RETURN(std::uint64_t rows,
                      run_routed_request<std::uint64_t>(engine, session, std::move(sql), std::move(params),
                                                        std::move(options), RawSqlOperation::Execute, start_job, shard));
  return ExecuteOutcome{std::nullopt, rows, shard};
}

Result<QueryOutcome> query_request(Runtime& runtime, const Engine& engine, const SessionHandle& session,
                                   std::string sql, std::vector<SqlValue> params, RequestOptions options) {
  auto start_job = [&runtime](ShardRequestWork work, RequestJobHolds<SessionLock> holds, RequestContext& context) {
    QueryJob<SessionLock> job{std::move(work), context.max_rows(), context.max_bytes(), std::move(holds)};
    return runtime.spawn_blocking([job = std::move(job)]() mutable { return run_query_job(std::move(job)); });
  };
  ShardIndex shard = 0;
  QV_ASSIGN_OR_RETURN(ResultSet rows,
                      run_routed_request<ResultSet>(engine, session, std::move(sql), std::move(params),
                                                    std::move(options), RawSqlOperation::Query, start_job, shard));
  return QueryOutcome{std::move(rows), shard};
}

bool catalog_has_no_tables(const StorageRoot& storage) noexcept { return storage.catalog->logical.tables.empty(); }

Result<std::optional<RawSqlPlan>> plan_raw_catalog_sql(const StorageRoot& storage, StatementFrontEndCache& front_ends,
                                                       std::optional<std::string_view> routing_key,
                                                       std::string_view sql, std::span<const SqlValue> params,
                                                       RawSqlOperation operation) {
  if (catalog_has_no_tables(storage)) return std::optional<RawSqlPlan>();
  QV_ASSIGN_OR_RETURN(RawSqlPlan plan,
                      plan_raw_statement(*storage.catalog, front_ends, routing_key, sql, params, operation));
  return std::optional<RawSqlPlan>(std::move(plan));
}

ShardIndex route_by_shard_key(const StorageRoot& storage, std::string_view key) {
  return route_shard_key(storage.catalog->routing_catalog, key);
}

ShardIndex route_by_shard_key_hash(const StorageRoot& storage, std::uint64_t key_hash) {
  return route_shard_key_hash(storage.catalog->routing_catalog, key_hash);
}

}  // namespace quorvel
