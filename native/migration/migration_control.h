// The control frame of every SQLite step of a migration: for one step the connection gets the
// migration's busy handler (5 s from arming, ends on interruption), a progress hook every 1000
// instructions and an interrupt callback; afterwards the hook is gone and the busy timeout is
// 5 s again. The busy handler reads this thread's migration slot (apart from the pool's); only
// the interrupt callback runs on other threads, through the connection's InterruptHandle.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "control/request_control.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// This thread's migration slot: the step's control and the instant it was armed.
void arm_schema_migration_control(std::shared_ptr<RequestControl> control) noexcept;
void disarm_schema_migration_control() noexcept;

// SQLite's busy handler for migration steps: nonzero to retry, zero to give up.
int schema_migration_busy_handler(void* unused, int n) noexcept;

// Installs and removes the frame around one step. begin() arms the slot, installs the hooks
// and registers the interrupt callback; an error means the step must not run. end_*() decides
// the step's result. The destructor removes whatever is still installed and disarms, so a
// step that unwinds leaves the connection clean too.
class MigrationStepFrame {
 public:
  MigrationStepFrame(SqliteConnection& connection, std::shared_ptr<RequestControl> control) noexcept
      : connection_(connection), control_(std::move(control)) {}
  MigrationStepFrame(const MigrationStepFrame&) = delete;
  MigrationStepFrame& operator=(const MigrationStepFrame&) = delete;
  ~MigrationStepFrame();

  Status begin();
  // After a successful step: a failure to restore the busy timeout, if any.
  std::optional<EngineError> end_after_success();
  // After a failed step: its error, or the interruption error when one was recorded (except
  // for DataCorruption, which always stands).
  EngineError end_after_failure(EngineError step_error);

 private:
  // Hook removed, busy timeout restored (its result returned), callback cleared.
  int uninstall(RequestOutcome& outcome) noexcept;

  SqliteConnection& connection_;
  std::shared_ptr<RequestControl> control_;
  bool installed_ = false;
};

// Runs `step(connection)` (returning a Result) as one controlled step under `control`; with
// no control the step runs bare on the connection as it is.
template <typename Step>
auto run_migration_controlled_step(SqliteConnection& connection, const std::shared_ptr<RequestControl>& control,
                                   Step&& step) -> std::invoke_result_t<Step&, SqliteConnection&> {
  using StepResult = std::invoke_result_t<Step&, SqliteConnection&>;
  if (control == nullptr) return step(connection);
  MigrationStepFrame frame(connection, control);
  if (Status begun = frame.begin(); !begun.ok()) return std::move(begun).error();
  StepResult result = step(connection);
  if (!result.ok()) return frame.end_after_failure(std::move(result).error());
  if (std::optional<EngineError> failed = frame.end_after_success()) return std::move(*failed);
  return result;
}

}  // namespace quorvel
