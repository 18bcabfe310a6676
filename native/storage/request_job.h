// Shard request jobs: the blocking bodies of execute, query and one shard of a scatter
// read. A job runs once, on a blocking thread, and owns everything it was handed: the
// connection lease, the request's control and the holds that must last until its SQLite
// work has ended. It ends them in a fixed order, all before it returns, so the connection
// is settled and the session free by the time the waiting thread sees the result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/sql_value.h"
#include "control/lifecycle.h"
#include "control/request_control.h"
#include "runtime/fair_semaphore.h"
#include "sqlite/scatter_shard_read.h"
#include "storage/schema_gate.h"
#include "storage/shard_pool.h"

namespace quorvel {

// The statement of one request on one shard.
struct ShardRequestWork {
  ConnectionLease lease;  // admitted, not yet holding a connection
  std::shared_ptr<RequestControl> control;
  std::string sql;
  std::vector<SqlValue> params;
};

// What an execute or query request keeps until its job ends. SessionLock is the session's
// async-mutex guard (anything with release()).
template <typename SessionLock>
struct RequestJobHolds {
  SchemaOperationGuard gate;
  OperationLease operation;
  SessionLock session_lock;
  FairSemaphore::Permit blocking_permit;
};

template <typename SessionLock>
struct ExecuteJob {
  ShardRequestWork work;
  RequestJobHolds<SessionLock> holds;
};

template <typename SessionLock>
struct QueryJob {
  ShardRequestWork work;
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
  RequestJobHolds<SessionLock> holds;
};

// One shard of a scatter read. It holds no gate admission, operation lease or session
// lock: the coordinating request keeps those until every shard has ended.
struct ScatterShardJob {
  ConnectionLease lease;                     // admitted, not yet holding a connection
  std::shared_ptr<RequestControl> control;   // the shard task's own, never the request's
  std::shared_ptr<const std::string> sql;    // shared by every shard of the scatter
  std::shared_ptr<const std::vector<SqlValue>> params;
  ScatterReadShare share;
  FairSemaphore::Permit blocking_permit;
};

// Kinds after which a connection is closed rather than pooled (OutOfMemory,
// StorageUnavailable, DataCorruption, Internal); StorageFull is not among them.
bool error_retires_connection(ErrorKind kind) noexcept;

// Before a statement runs on a connection bound to another owner: prepares it once with the
// authorizer enforcing, and moves it to a fresh connection when it may write. A text found
// read-only is remembered on the connection and not prepared for this check again.
Status ensure_owner_connection_for_write(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                                         std::string_view sql);

// Everything up to the holds: connection, owner check, the controlled statement, return of
// the lease, the degraded mark on DataCorruption, finish_request. The SQL and values are
// dropped once the statement has run; the control stays for the holds' release.
Result<std::uint64_t> run_execute_work(ShardRequestWork& work);
Result<ResultSet> run_query_work(ShardRequestWork& work, std::uint64_t max_rows, std::uint64_t max_bytes);

// Gate admission, operation lease, control, session lock, blocking permit, in that order.
template <typename SessionLock>
void release_request_holds(RequestJobHolds<SessionLock>& holds, std::shared_ptr<RequestControl>& control) {
  holds.gate.release();
  holds.operation.release();
  control.reset();
  holds.session_lock.release();
  holds.blocking_permit.release();
}

// The blocking body of execute: the number of changed rows.
template <typename SessionLock>
Result<std::uint64_t> run_execute_job(ExecuteJob<SessionLock> job) {
  Result<std::uint64_t> result = run_execute_work(job.work);
  release_request_holds(job.holds, job.work.control);
  return result;
}

// The blocking body of query (and of a one-shard query_logical).
template <typename SessionLock>
Result<ResultSet> run_query_job(QueryJob<SessionLock> job) {
  Result<ResultSet> result = run_query_work(job.work, job.max_rows, job.max_bytes);
  release_request_holds(job.holds, job.work.control);
  return result;
}

// The blocking body of one shard of a scatter read: the same steps as a query job, the
// read charged to the scatter's shared budget; then the control, the shared inputs and
// last the blocking permit are released.
Result<ResultSet> run_scatter_shard_job(ScatterShardJob job);

}  // namespace quorvel
