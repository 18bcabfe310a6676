// WAL checkpoint: a passive checkpoint of every shard, one after the other on one blocking
// thread, over leases taken in shard order. The job owns its leases, the request's control
// and holds, and releases them all before it returns; the first failing shard ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/shard_types.h"
#include "control/lifecycle.h"
#include "control/request_control.h"
#include "runtime/fair_semaphore.h"
#include "sqlite/sqlite_statement.h"
#include "storage/schema_gate.h"
#include "storage/shard_pool.h"

namespace quorvel {

inline constexpr std::string_view kWalCheckpointSql = "PRAGMA main.wal_checkpoint(PASSIVE)";

struct CheckpointShardReport {
  std::int64_t wal_frames = 0;           // frames in the WAL file, never negative
  std::int64_t checkpointed_frames = 0;  // frames copied back, never negative
  ShardIndex shard = 0;
  bool busy = false;
  // Another connection held the shard's checkpoint lock: nothing was looked at or copied,
  // and the frame counts are 0.
  bool locked_by_other_checkpoint = false;
  bool operator==(const CheckpointShardReport&) const = default;
};

// True when the shard copied back every WAL frame; never for a shard whose checkpoint lock
// another connection held.
bool shard_checkpoint_complete(const CheckpointShardReport& report) noexcept;

// The row of a wal_checkpoint pragma: busy flag, WAL frames, checkpointed frames.
struct WalCheckpointRow {
  std::int64_t busy = 0;
  std::int64_t log = 0;
  std::int64_t checkpointed = 0;
};

// Steps the prepared checkpoint statement once and reads its three integer columns; a
// statement with parameters or without a row fails as the access layer reports it.
Result<WalCheckpointRow> query_wal_checkpoint_row(SqliteStatement& statement);

// The shard's report from its checkpoint row. SQLite answers (busy, -1, -1) when another
// connection holds the checkpoint lock; any other negative count is DataCorruption.
Result<CheckpointShardReport> shard_checkpoint_report(const WalCheckpointRow& row, ShardIndex shard);

// One shard's checkpoint as a controlled operation on a filled lease.
Result<CheckpointShardReport> run_controlled_checkpoint(ConnectionLease& lease,
                                                        const std::shared_ptr<RequestControl>& control,
                                                        ShardIndex shard);

struct CheckpointJob {
  std::vector<std::pair<ShardIndex, ConnectionLease>> leases;  // shard order
  OperationLease operation;
  SchemaOperationGuard gate;
  std::shared_ptr<RequestControl> control;
  FairSemaphore::Permit blocking_permit;
};

// The reports in shard order, or the first error (earlier reports are dropped).
Result<std::vector<CheckpointShardReport>> run_checkpoint_job(CheckpointJob job);

}  // namespace quorvel
