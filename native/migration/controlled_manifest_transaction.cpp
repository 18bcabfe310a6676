/*
 * Implements the manifest write transaction. begin refuses an interruption already recorded, runs
 * BEGIN IMMEDIATE as a controlled step, and builds the object with open_ set. commit and rollback
 * clear open_ only on success. release, also called by the destructor, sends ROLLBACK whenever
 * open_ is still set. A moved-from object has open_ false, so only the last owner rolls back.
 */
#include "migration/controlled_manifest_transaction.h"

#include <utility>

#include "migration/migration_control.h"

namespace quorvel {

namespace {

constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

}  // namespace

Result<ControlledManifestTransaction> ControlledManifestTransaction::begin(SqliteConnection& connection,
                                                                          std::shared_ptr<RequestControl> control) {
  if (control != nullptr) {
    if (const RequestOutcome outcome = request_outcome(*control); outcome != RequestOutcome::None) {
      return interruption_error(outcome);
    }
  }
  // begun records whether BEGIN itself succeeded. A failure the frame reports after a successful
  // BEGIN still gets a ROLLBACK, while a failed BEGIN gets none.
  bool begun = false;
  Status started = run_migration_controlled_step(connection, control, [&](SqliteConnection& manifest) -> Status {
    QV_RETURN_IF_ERROR(manifest.execute_batch(kBeginImmediate));
    begun = true;
    return ok_status();
  });
  if (!started.ok()) {
    // This ROLLBACK runs directly on the connection, outside the control frame, and its result is
    // ignored.
    if (begun) (void)connection.execute_batch(kRollback);
    return std::move(started).error();
  }
  return ControlledManifestTransaction(connection, std::move(control));
}

ControlledManifestTransaction::ControlledManifestTransaction(ControlledManifestTransaction&& other) noexcept
    : connection_(other.connection_),
      control_(std::move(other.control_)),
      open_(std::exchange(other.open_, false)) {}

ControlledManifestTransaction::~ControlledManifestTransaction() { release(); }

void ControlledManifestTransaction::release() noexcept {
  if (!open_) return;
  open_ = false;
  // The catch keeps release noexcept, since the destructor calls it.
  try {
    (void)connection_->execute_batch(kRollback);
  } catch (...) {
    // Dropped like a failed ROLLBACK: the owner closes the connection, which ends it.
  }
}

Status ControlledManifestTransaction::commit(SchemaMigrationGuard* guard) {
  Status committed = run_migration_controlled_step(*connection_, control_, [&](SqliteConnection& manifest) -> Status {
    if (guard != nullptr) guard->set_restore_state(SchemaGateState::PartialMigration);
    QV_RETURN_IF_ERROR(manifest.execute_batch(kCommit));
    // open_ is cleared inside the step right after COMMIT succeeds, so a failure the frame reports
    // later does not make release roll back a committed transaction.
    open_ = false;
    return ok_status();
  });
  // After a COMMIT that did not run or failed, open_ is still set, so release issues the ROLLBACK.
  release();
  return committed;
}

Status ControlledManifestTransaction::rollback() {
  Status rolled_back = connection_->execute_batch(kRollback);
  // If ROLLBACK fails, open_ stays set and release tries once more, dropping that second result.
  if (rolled_back.ok()) open_ = false;
  release();
  return rolled_back;
}

}  // namespace quorvel
