/*
 * Answers a session's status as a full request that runs no SQLite work. session_status opens the
 * request with begin_engine_request, runs checked_status, and passes its outcome through
 * finish_request. checked_status takes the schema-gate admission, then the session lock, then
 * makes the last check before start. It releases the lock and the admission before it looks at
 * that check's result. The report is then copied from the engine and its config.
 */
#include "engine/session_status.h"

#include <utility>

#include "storage/root_coordination.h"

namespace quorvel {
namespace {

// The values are listed in the order of SessionStatusReport's fields. The shard count comes from
// the routing catalog and max_blocking_workers from the engine, not from its config.
SessionStatusReport read_status_report(const Engine& engine) {
  const EngineConfig& config = engine.config;
  return SessionStatusReport{engine.storage->catalog->routing_catalog.shard_count,
                             engine.max_blocking_workers,
                             config.connections_per_shard,
                             config.queue_capacity_per_shard,
                             config.max_result_rows,
                             config.max_result_bytes,
                             config.request_timeout,
                             config.shutdown_grace};
}

// Gate admission, session check and last check; the lock and the admission are released
// (in that order) before the request is finished.
Result<SessionStatusReport> checked_status(const Engine& engine, const SessionHandle& session,
                                           RequestContext& context) {
  QV_ASSIGN_OR_RETURN(SchemaOperationGuard admission, admit_schema_operation(engine.storage->coordination->gate));
  QV_ASSIGN_OR_RETURN(SessionLock lock, lock_open_session(engine.engine_id, session, context));
  // The result is kept and not returned at once, so that the lock and the admission are released
  // even when this check fails.
  Status ready = check_request_before_start(context);
  lock.release();
  admission.release();
  QV_RETURN_IF_ERROR(ready);
  return read_status_report(engine);
}

}  // namespace

Result<SessionStatusReport> session_status(const Engine& engine, const SessionHandle& session) {
  QV_ASSIGN_OR_RETURN(RequestContext context,
                      begin_engine_request(request_setup(engine), default_request_options()));
  Result<SessionStatusReport> report =
      finish_request(*context.control(), checked_status(engine, session, context));
  // This is reached only after finish_request has taken the outcome.
  context.disarm_drop_guard();
  return report;
}

}  // namespace quorvel
