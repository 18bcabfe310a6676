/*
 * Frames a single SQLite step of a schema migration with a busy handler, a progress hook and an
 * interrupt callback tied to the step's RequestControl, and removes them afterwards. SQLite passes
 * the busy handler no context, so begin() first arms a thread-local slot with the control and its
 * arming instant, and the handler reads that slot. The progress hook gets the control pointer
 * directly. Every exit restores the default busy timeout and disarms the slot, including the
 * destructor and a begin() that fails halfway.
 */
#include "migration/migration_control.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "runtime/instant.h"
#include "storage/controlled_operation.h"

namespace quorvel {

namespace {

// SQLite calls the busy handler without a context of its own; it finds the step's control
// here. Separate from the pool's slot: a migration step never shares it with pooled work.
struct MigrationControlSlot {
  std::shared_ptr<RequestControl> control;
  Instant armed_at{0, 0};
};
thread_local MigrationControlSlot migration_slot;

// A nonzero return makes SQLite abandon the running statement, so an interrupted request stops
// within kProgressHookInstructions instructions.
int migration_progress_hook(void* control) noexcept {
  try {
    return is_request_interrupted(*static_cast<RequestControl*>(control)) ? 1 : 0;
  } catch (...) {
    return 1;  // cannot tell: stop rather than run unchecked
  }
}

}  // namespace

void arm_schema_migration_control(std::shared_ptr<RequestControl> control) noexcept {
  migration_slot = MigrationControlSlot{std::move(control), Instant::now()};
}

void disarm_schema_migration_control() noexcept { migration_slot = MigrationControlSlot{}; }

// The budget runs from arming, not from the first busy call, so all lock waits in one step share
// it. Example with a 5 s budget: armed 4.8 s ago, backoff 1 s, so it sleeps only 0.2 s, then sees
// 5 s elapsed and gives up with 0.
int schema_migration_busy_handler(void*, int n) noexcept {
  try {
    RequestControl* control = migration_slot.control.get();
    // With no armed control there is no budget to measure, so SQLite gets SQLITE_BUSY at once.
    if (control == nullptr || is_request_interrupted(*control)) return 0;
    const Instant armed_at = migration_slot.armed_at;
    const std::chrono::nanoseconds budget = kBusyBudget;
    const std::chrono::nanoseconds elapsed = armed_at.until(Instant::now(), budget);
    if (elapsed >= budget) return 0;
    const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(busy_backoff(n), budget - elapsed);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    // Rechecked after the sleep so that an interruption arriving during the pause ends the wait.
    if (is_request_interrupted(*control)) return 0;
    return armed_at.until(Instant::now(), budget) < budget ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// This only uninstalls when begin() succeeded and no end_*() ran, as when the step threw.
// Disarming again after end_*() just resets an empty slot.
MigrationStepFrame::~MigrationStepFrame() {
  if (installed_) {
    RequestOutcome ignored = RequestOutcome::None;
    (void)uninstall(ignored);
  }
  disarm_schema_migration_control();
}

// The slot is armed before the busy handler is installed, because the handler may run on the
// step's first lock conflict. A failed registration undoes the hook, the handler and the slot in
// reverse order.
Status MigrationStepFrame::begin() {
  arm_schema_migration_control(control_);
  sqlite3* db = connection_.handle();
  if (const int rc = sqlite3_busy_handler(db, schema_migration_busy_handler, nullptr); rc != SQLITE_OK) {
    disarm_schema_migration_control();
    return connection_.fail_code(rc);
  }
  sqlite3_progress_handler(db, kProgressHookInstructions, migration_progress_hook, control_.get());
  auto callback = make_interrupt_callback([handle = connection_.interrupt_handle()] { handle->interrupt(); });
  // A non-None outcome means the request had already ended, so the step is refused before it
  // touches the connection.
  if (const RequestOutcome outcome = register_interrupt_callback(*control_, std::move(callback));
      outcome != RequestOutcome::None) {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    (void)sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs);
    disarm_schema_migration_control();
    return interruption_error(outcome);
  }
  installed_ = true;
  return ok_status();
}

int MigrationStepFrame::uninstall(RequestOutcome& outcome) noexcept {
  // Cleared first so the destructor will not uninstall a second time, even if a later line fails.
  installed_ = false;
  sqlite3* db = connection_.handle();
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // Setting the timeout also replaces the migration's busy handler.
  const int rc = sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs);
  try {
    outcome = clear_interrupt_callback(*control_);
  } catch (...) {
    outcome = RequestOutcome::None;  // a stale callback only reaches a cleared handle
  }
  return rc;
}

std::optional<EngineError> MigrationStepFrame::end_after_success() {
  RequestOutcome outcome = RequestOutcome::None;
  const int rc = uninstall(outcome);
  disarm_schema_migration_control();
  // An interruption recorded while the step succeeded stays recorded and stops the next step.
  if (rc == SQLITE_OK) return std::nullopt;
  EngineError cause = connection_.fail_code(rc);
  const ErrorKind kind = cause.kind();
  return storage_error_with_cause(kind, "failed to restore the schema-migration busy timeout", std::move(cause));
}

EngineError MigrationStepFrame::end_after_failure(EngineError step_error) {
  RequestOutcome outcome = RequestOutcome::None;
  (void)uninstall(outcome);
  disarm_schema_migration_control();
  // Example: a step failing with SQLITE_INTERRUPT after cancellation returns the interruption
  // error, but a DataCorruption error is returned even when an interruption was recorded.
  if (step_error.kind() == ErrorKind::DataCorruption || outcome == RequestOutcome::None) return step_error;
  return interruption_error(outcome);
}

}  // namespace quorvel
