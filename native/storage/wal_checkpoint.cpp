#include "storage/wal_checkpoint.h"

#include "storage/controlled_operation.h"
#include "storage/request_job.h"

namespace quorvel {

namespace {

// Fills, checkpoints and ends one lease.
Result<CheckpointShardReport> checkpoint_next_shard(ShardIndex shard, ConnectionLease& lease,
                                                    const std::shared_ptr<RequestControl>& control) {
  Result<CheckpointShardReport> report = [&]() -> Result<CheckpointShardReport> {
    QV_RETURN_IF_ERROR(take_idle_or_open_connection(lease, control));
    return run_controlled_checkpoint(lease, control, shard);
  }();
  // A corrupt shard only loses this connection: the checkpoint never marks the database.
  if (!report.ok() && error_retires_connection(report.error().kind())) lease.tainted = true;
  // The lease ends on success and on failure alike, so a tainted connection is retired before the
  // next shard takes its own lease.
  lease.end();
  return report;
}

}  // namespace

Result<WalCheckpointRow> query_wal_checkpoint_row(SqliteStatement& statement) {
  QV_RETURN_IF_ERROR(statement.require_no_parameters());
  QV_ASSIGN_OR_RETURN(const bool has_row, statement.step());
  if (!has_row) return statement.fail(SqliteAccessError::no_rows());
  WalCheckpointRow row;
  QV_ASSIGN_OR_RETURN(row.busy, statement.read_int64(0));
  QV_ASSIGN_OR_RETURN(row.log, statement.read_int64(1));
  QV_ASSIGN_OR_RETURN(row.checkpointed, statement.read_int64(2));
  statement.rewind();
  return row;
}

bool shard_checkpoint_complete(const CheckpointShardReport& report) noexcept {
  // The lock flag must be checked first: a locked shard reports 0 and 0 frames, which would pass
  // the count test. With 10 WAL frames and 8 copied, the shard is incomplete.
  return !report.locked_by_other_checkpoint && report.checkpointed_frames >= report.wal_frames;
}

Result<CheckpointShardReport> shard_checkpoint_report(const WalCheckpointRow& row, ShardIndex shard) {
  // Only the exact busy, -1, -1 triple means a held lock; a -1 in just one column still reaches
  // the corruption checks below.
  if (row.busy != 0 && row.log == -1 && row.checkpointed == -1) {
    return CheckpointShardReport{.shard = shard, .busy = true, .locked_by_other_checkpoint = true};
  }
  if (row.log < 0) return EngineError::data_corruption("SQLite returned a negative WAL frame count");
  if (row.checkpointed < 0) return EngineError::data_corruption("SQLite returned a negative checkpointed frame count");
  // Positional initialisation follows the field order wal_frames, checkpointed_frames, shard,
  // busy, so reordering the struct would silently swap values.
  return CheckpointShardReport{row.log, row.checkpointed, shard, row.busy != 0};
}

Result<CheckpointShardReport> run_controlled_checkpoint(ConnectionLease& lease,
                                                        const std::shared_ptr<RequestControl>& control,
                                                        ShardIndex shard) {
  return run_controlled_operation(lease, control, [&](PooledConnection& pooled) -> Result<CheckpointShardReport> {
    // The authorizer counts any pragma as restricted, which would retire the connection;
    // this one is the engine's own and leaves the connection as it was.
    const std::uint8_t restricted_before = pooled.flags.restricted_seen;
    Result<WalCheckpointRow> row = [&]() -> Result<WalCheckpointRow> {
      QV_ASSIGN_OR_RETURN(SqliteStatement statement, pooled.connection.prepare(kWalCheckpointSql));
      return query_wal_checkpoint_row(statement);
    }();
    // Restored before row.ok() is checked, so a failed prepare or step also leaves the flag as it
    // was.
    pooled.flags.restricted_seen = restricted_before;
    if (!row.ok()) return std::move(row).error();
    return shard_checkpoint_report(*row, shard);
  });
}

Result<std::vector<CheckpointShardReport>> run_checkpoint_job(CheckpointJob job) {
  Result<std::vector<CheckpointShardReport>> result = [&]() -> Result<std::vector<CheckpointShardReport>> {
    std::vector<CheckpointShardReport> reports;
    reports.reserve(job.leases.size());
    for (auto& [shard, lease] : job.leases) {
      QV_ASSIGN_OR_RETURN(CheckpointShardReport report, checkpoint_next_shard(shard, lease, job.control));
      reports.push_back(report);
    }
    return reports;
  }();
  // Clearing here drops any leases after a failing shard, so they are released before
  // finish_request sees the result.
  job.leases.clear();  // the shards not reached are released unused
  // finish_request runs while the gate, operation and blocking permit are still held; they are
  // released only afterwards.
  result = finish_request(*job.control, std::move(result));
  job.gate.release();
  job.operation.release();
  job.control.reset();
  job.blocking_permit.release();
  return result;
}

}  // namespace quorvel
