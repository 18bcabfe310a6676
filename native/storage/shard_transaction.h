// ShardTransaction: one "BEGIN IMMEDIATE" on a shard connection that rolls back on every exit
// before a successful commit() or rollback(), dropping that ROLLBACK's own failure (the
// failure that ended the work is already in hand). Used by the one thread that holds the
// connection; engine-issued SQL throughout.
#pragma once

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

class ShardTransaction {
 public:
  static Result<ShardTransaction> begin(SqliteConnection& connection);

  ShardTransaction(ShardTransaction&& other) noexcept;
  ShardTransaction& operator=(ShardTransaction&&) = delete;
  ~ShardTransaction();

  // A failed COMMIT may leave the transaction open; the destructor then rolls it back.
  Status commit();
  Status rollback();

 private:
  explicit ShardTransaction(SqliteConnection& connection) noexcept : connection_(&connection) {}

  SqliteConnection* connection_;
  bool open_ = true;
};

}  // namespace quorvel
