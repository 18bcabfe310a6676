#include "sqlite/immediate_transaction.h"

#include <utility>

namespace quorvel {

Result<ImmediateTransaction> ImmediateTransaction::begin(SqliteConnection& connection) {
  QV_RETURN_IF_ERROR(connection.execute_batch("BEGIN IMMEDIATE"));
  return ImmediateTransaction(connection);
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

ImmediateTransaction::~ImmediateTransaction() { roll_back(); }

Status ImmediateTransaction::commit() {
  Status committed = connection_->execute_batch("COMMIT");
  if (committed.ok()) open_ = false;
  else roll_back();
  return committed;
}

Status ImmediateTransaction::rollback() {
  open_ = false;
  return connection_->execute_batch("ROLLBACK");
}

void ImmediateTransaction::roll_back() noexcept {
  if (!open_) return;
  open_ = false;
  // A failed COMMIT may already have ended the transaction; only roll back what is open.
  if (connection_->is_autocommit()) return;
  try {
    Status ignored = connection_->execute_batch("ROLLBACK");
    (void)ignored;
  } catch (...) {
    // Out of memory while building the error: the connection closes the transaction anyway.
  }
}

}  // namespace quorvel
