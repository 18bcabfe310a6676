/*
 * Each function forwards to one engine operation, taking the engine and session out of the handle
 * and moving the SQL, parameters and options through unchanged. The database calls take the
 * handle; the session calls take an EmbeddedSession.
 */
#include "engine/embedded.h"

#include <utility>

#include "engine/migrate_operation.h"

namespace quorvel {

Result<DatabaseHandle> open_database(Runtime& runtime, OpenOptions options) {
  return open_engine(runtime, std::move(options));
}

Result<bool> close_database(Runtime& runtime, const DatabaseHandle& database) {
  return shutdown_engine(runtime, database);
}

EmbeddedSession open_session(const DatabaseHandle& database) {
  // The new session is given only the engine's id, which ties it to this engine.
  return EmbeddedSession{database, create_session(database.engine->engine_id)};
}

Result<ExecuteOutcome> session_execute(Runtime& runtime, const EmbeddedSession& session, std::string sql,
                                       std::vector<SqlValue> params, RequestOptions options) {
  return execute_request(runtime, *session.database.engine, session.session, std::move(sql), std::move(params),
                         std::move(options));
}

Result<QueryOutcome> session_query(Runtime& runtime, const EmbeddedSession& session, std::string sql,
                                   std::vector<SqlValue> params, RequestOptions options) {
  return query_request(runtime, *session.database.engine, session.session, std::move(sql), std::move(params),
                       std::move(options));
}

Result<LogicalQueryOutcome> session_query_logical(Runtime& runtime, const EmbeddedSession& session,
                                                  std::string sql, std::vector<SqlValue> params,
                                                  RequestOptions options) {
  // Unlike the other operations, this one is passed the shared engine pointer rather than the
  // dereferenced engine.
  return query_logical_request(runtime, session.database.engine, session.session, std::move(sql),
                               std::move(params), std::move(options));
}

Result<std::vector<ShardIndex>> migrate_request(Runtime& runtime, const EmbeddedSession& session, std::string sql,
                                                RequestOptions options) {
  return run_migration(runtime, *session.database.engine, session.session, std::move(sql), std::move(options));
}

Result<SessionStatusReport> session_status_report(const EmbeddedSession& session) {
  // The only session call here without a runtime or request options.
  return session_status(*session.database.engine, session.session);
}

Result<std::vector<CheckpointShardReport>> checkpoint_database(Runtime& runtime, const DatabaseHandle& database,
                                                               RequestOptions options) {
  return run_checkpoint(runtime, *database.engine, std::move(options));
}

}  // namespace quorvel
