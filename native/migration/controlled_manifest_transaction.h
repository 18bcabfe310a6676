// One manifest write transaction of a migration ("BEGIN IMMEDIATE") whose BEGIN and COMMIT
// run as controlled steps under the migrating request's control, or bare without one. It
// rolls back on every exit that did not commit or roll back successfully (that ROLLBACK's own
// failure is dropped). Owned by the migration on its thread, with the manifest connection it
// borrows; not shareable.
#pragma once

#include <memory>

#include "common/result.h"
#include "control/request_control.h"
#include "sqlite/sqlite_connection.h"
#include "storage/schema_gate.h"

namespace quorvel {

class ControlledManifestTransaction {
 public:
  // An interruption already recorded is returned before anything runs. A BEGIN that
  // succeeded under a frame that then failed is rolled back, so no transaction is left open.
  static Result<ControlledManifestTransaction> begin(SqliteConnection& connection,
                                                     std::shared_ptr<RequestControl> control);

  ControlledManifestTransaction(ControlledManifestTransaction&& other) noexcept;
  ControlledManifestTransaction& operator=(ControlledManifestTransaction&&) = delete;
  ControlledManifestTransaction(const ControlledManifestTransaction&) = delete;
  ControlledManifestTransaction& operator=(const ControlledManifestTransaction&) = delete;
  ~ControlledManifestTransaction();

  // COMMIT as a controlled step; the transaction counts as committed once the statement
  // succeeded, even when the frame then reports a failure. With `guard`, its restore state
  // becomes PartialMigration immediately before COMMIT runs (not at all when an interruption
  // keeps COMMIT from running). A transaction left open rolls back.
  Status commit(SchemaMigrationGuard* guard = nullptr);
  // ROLLBACK directly, outside the frame even with a control.
  Status rollback();

 private:
  ControlledManifestTransaction(SqliteConnection& connection, std::shared_ptr<RequestControl> control) noexcept
      : connection_(&connection), control_(std::move(control)) {}
  void release() noexcept;

  SqliteConnection* connection_;
  std::shared_ptr<RequestControl> control_;
  bool open_ = true;
};

}  // namespace quorvel
