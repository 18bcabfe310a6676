// ImmediateTransaction: one "BEGIN IMMEDIATE" write transaction on a manifest or shard
// connection that rolls back on every exit before its commit() or rollback(), dropping that
// ROLLBACK's own failure (the failure that ended the work is already in hand). Owned by the
// operation on the thread that holds the connection; engine-issued SQL throughout.
#pragma once

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

class ImmediateTransaction {
 public:
  static Result<ImmediateTransaction> begin(SqliteConnection& connection);

  ImmediateTransaction(ImmediateTransaction&& other) noexcept;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction();

  // COMMIT; a failure rolls back at once. Either way the transaction is finished afterwards.
  Status commit();
  // ROLLBACK, reporting its own failure.
  Status rollback();

  SqliteConnection& connection() const noexcept { return *connection_; }

 private:
  explicit ImmediateTransaction(SqliteConnection& connection) noexcept : connection_(&connection) {}
  void roll_back() noexcept;

  SqliteConnection* connection_;
  bool open_ = true;
};

}  // namespace quorvel
