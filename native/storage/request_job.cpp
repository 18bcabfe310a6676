#include "storage/request_job.h"

#include "sqlite/statement_execution.h"
#include "storage/controlled_operation.h"

namespace quorvel {

namespace {

// A request's statement must not leave a transaction open: its lease would roll it back
// silently and later writes would autocommit. Rolls back; Unsupported replaces a success.
template <typename T>
Result<T> refuse_open_transaction(ConnectionLease& lease, Result<T> result) {
  if (!lease.holds_connection() || lease.pooled->connection.is_autocommit()) return result;
  if (!lease.pooled->connection.execute_batch("ROLLBACK").ok()) lease.tainted = true;
  if (!result.ok()) return result;
  return EngineError::unsupported(std::string(kSessionStatementRefused));
}

// Steps shared by the request jobs once the statement has a result.
template <typename T>
Result<T> settle_request(ConnectionLease& lease, RequestControl& control, Result<T> result) {
  if (!result.ok() && error_retires_connection(result.error().kind())) lease.tainted = true;
  // Kept past the lease's end only when the failure marks the database degraded.
  std::shared_ptr<const PoolStorage> storage;
  if (!result.ok() && result.error().kind() == ErrorKind::DataCorruption) storage = lease.pool().shared_storage();
  lease.end();
  if (storage) storage->mark_database_degraded();
  return finish_request(control, std::move(result));
}

// A connection, the owner check, `statement()`, then the settling steps.
template <typename T, typename Statement>
Result<T> run_leased_statement(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                               std::string_view sql, Statement&& statement) {
  Result<T> result = [&]() -> Result<T> {
    QV_RETURN_IF_ERROR(take_idle_or_open_connection(lease, control));
    QV_RETURN_IF_ERROR(ensure_owner_connection_for_write(lease, control, sql));
    return refuse_open_transaction(lease, statement());
  }();
  return settle_request(lease, *control, std::move(result));
}

template <typename T, typename Statement>
Result<T> run_request_statement(ShardRequestWork& work, Statement&& statement) {
  // The text and values are dropped once the statement has run, before the lease ends.
  const std::string sql = std::move(work.sql);
  const std::vector<SqlValue> params = std::move(work.params);
  return run_leased_statement<T>(work.lease, work.control, sql, [&] { return statement(sql, params); });
}

}  // namespace

bool error_retires_connection(ErrorKind kind) noexcept {
  return kind == ErrorKind::OutOfMemory || kind == ErrorKind::StorageUnavailable ||
         kind == ErrorKind::DataCorruption || kind == ErrorKind::Internal;
}

Status ensure_owner_connection_for_write(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                                         std::string_view sql) {
  if (!lease.foreign_owner) return ok_status();
  if (live_pooled_connection(lease).read_only_statements.contains(sql)) return ok_status();
  Result<bool> may_write = run_controlled_operation(lease, control, [&](PooledConnection& pooled) {
    AuthorizerFlags& flags = pooled.flags;
    flags.denied_while_enforcing = 0;
    flags.write_while_enforcing = 0;
    flags.enforce = 1;
    struct EnforceOff {
      AuthorizerFlags& flags;
      ~EnforceOff() { flags.enforce = 0; }
    } enforce_off{flags};
    // Prepared outside the cache and dropped unrun: only the authorizer's verdict matters.
    // A failed prepare counts as a possible write; the fresh connection reports its error.
    const bool prepared = pooled.connection.prepare(sql, SqlOrigin::User).ok();
    return Result<bool>(!prepared || flags.denied_while_enforcing != 0 || flags.write_while_enforcing != 0);
  });
  if (!may_write.ok()) return std::move(may_write).error();
  if (!*may_write) {
    lease.pooled->read_only_statements.remember(sql);
    return ok_status();
  }
  lease.pooled.reset();
  QV_ASSIGN_OR_RETURN(lease.pooled, setup_pooled_connection(lease.pool(), control));
  lease.foreign_owner = false;
  return ok_status();
}

Result<std::uint64_t> run_execute_work(ShardRequestWork& work) {
  return run_request_statement<std::uint64_t>(work, [&](const std::string& sql, const std::vector<SqlValue>& params) {
    return run_controlled_execute(work.lease, work.control, sql, params);
  });
}

Result<ResultSet> run_query_work(ShardRequestWork& work, std::uint64_t max_rows, std::uint64_t max_bytes) {
  return run_request_statement<ResultSet>(work, [&](const std::string& sql, const std::vector<SqlValue>& params) {
    return run_controlled_query(work.lease, work.control, sql, params, max_rows, max_bytes);
  });
}

Result<ResultSet> run_scatter_shard_job(ScatterShardJob job) {
  Result<ResultSet> result = run_leased_statement<ResultSet>(job.lease, job.control, *job.sql, [&] {
    return run_controlled_operation(job.lease, job.control, [&](PooledConnection& pooled) {
      return run_scatter_shard_read(pooled.connection, pooled.schema_watch, *job.sql, *job.params, job.share);
    });
  });
  job.control.reset();
  job.sql.reset();
  job.params.reset();
  job.share.budget.reset();
  job.blocking_permit.release();
  return result;
}

}  // namespace quorvel
