// ManifestTransaction: one "BEGIN IMMEDIATE" write transaction on a manifest connection that
// rolls back on every exit before its COMMIT (a failed ROLLBACK is dropped). Owned by the
// operation on the thread that holds the connection; not shareable.
#pragma once

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

class ManifestTransaction {
 public:
  // BEGIN IMMEDIATE; a failure is classified as engine-issued SQL.
  static Result<ManifestTransaction> begin(SqliteConnection& connection);

  ManifestTransaction(ManifestTransaction&& other) noexcept;
  ManifestTransaction& operator=(ManifestTransaction&&) = delete;
  ManifestTransaction(const ManifestTransaction&) = delete;
  ManifestTransaction& operator=(const ManifestTransaction&) = delete;
  ~ManifestTransaction();

  // COMMIT; a failure is classified as engine-issued SQL and rolls back at once. Either
  // way the transaction is finished afterwards.
  Status commit();

  SqliteConnection& connection() const noexcept { return *connection_; }

 private:
  explicit ManifestTransaction(SqliteConnection& connection) noexcept : connection_(&connection) {}
  void roll_back() noexcept;

  SqliteConnection* connection_;
  bool open_ = true;
};

}  // namespace quorvel
