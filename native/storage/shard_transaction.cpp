/*
 * Wraps one BEGIN IMMEDIATE in a movable guard whose open_ flag tells the destructor whether to
 * roll back. begin is the only way to build one. commit clears the flag only once the connection
 * is back in autocommit, while rollback clears it unconditionally.
 */
#include "storage/shard_transaction.h"

#include <utility>

namespace quorvel {

Result<ShardTransaction> ShardTransaction::begin(SqliteConnection& connection) {
  QV_RETURN_IF_ERROR(connection.execute_batch("BEGIN IMMEDIATE"));
  return ShardTransaction(connection);
}

ShardTransaction::ShardTransaction(ShardTransaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

ShardTransaction::~ShardTransaction() {
  if (open_ && !connection_->is_autocommit()) (void)connection_->execute_batch("ROLLBACK");
}

Status ShardTransaction::commit() {
  Status committed = connection_->execute_batch("COMMIT");
  open_ = !connection_->is_autocommit();
  return committed;
}

Status ShardTransaction::rollback() {
  open_ = false;
  return connection_->execute_batch("ROLLBACK");
}

}  // namespace quorvel
