// The embedding interface the Python layer calls: open and close a database, open sessions,
// and run the engine operations to completion on the calling thread (with the interpreter
// lock released), SQLite work going to the blocking threads of the caller's Runtime. The
// Runtime belongs to the caller and must outlive every call; handles are shared copies and
// may be used from several threads at once.
//
// Also used from here: the configuration builders (control/engine_config.h), cancellation tokens
// (runtime/cancellation_token.h), request options (control/request_options.h, e.g.
// request_options_from_call) and the session accessors of engine/session.h, which take
// EmbeddedSession::session.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/sql_value.h"
#include "control/engine_config.h"
#include "control/request_options.h"
#include "engine/checkpoint_operation.h"
#include "engine/engine.h"
#include "engine/execute_query.h"
#include "engine/logical_query.h"
#include "engine/session.h"
#include "engine/session_status.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"

namespace quorvel {

// What a Python Session holds: a copy of its database's handle and the shared session.
// Copies share the same session.
struct EmbeddedSession {
  DatabaseHandle database;
  SessionHandle session;
};

// Opens (creating when needed) the database of `options`; not cancellable.
Result<DatabaseHandle> open_database(Runtime& runtime, OpenOptions options);
// Drains and stops the engine; true when operations had to be cancelled. A second close of
// the same engine returns the first one's outcome.
Result<bool> close_database(Runtime& runtime, const DatabaseHandle& database);

// A new session of the database, without a routing key; cannot fail.
EmbeddedSession open_session(const DatabaseHandle& database);

// The session operations: each takes the engine and the session out of `session` and runs
// the engine's operation (execute_request, query_request, query_logical_request,
// run_migration, session_status).
Result<ExecuteOutcome> session_execute(Runtime& runtime, const EmbeddedSession& session, std::string sql,
                                       std::vector<SqlValue> params, RequestOptions options);
Result<QueryOutcome> session_query(Runtime& runtime, const EmbeddedSession& session, std::string sql,
                                   std::vector<SqlValue> params, RequestOptions options);
Result<LogicalQueryOutcome> session_query_logical(Runtime& runtime, const EmbeddedSession& session,
                                                  std::string sql, std::vector<SqlValue> params,
                                                  RequestOptions options);
// Applies one application-schema migration to every shard; the shard indexes on success.
Result<std::vector<ShardIndex>> migrate_request(Runtime& runtime, const EmbeddedSession& session, std::string sql,
                                                RequestOptions options);
Result<SessionStatusReport> session_status_report(const EmbeddedSession& session);

// The engine's run_checkpoint: one report per shard in shard order; see checkpoint_busy and
// checkpoint_complete.
Result<std::vector<CheckpointShardReport>> checkpoint_database(Runtime& runtime, const DatabaseHandle& database,
                                                               RequestOptions options);

}  // namespace quorvel
