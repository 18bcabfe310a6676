/*
 * Wraps SQLite work on a pooled connection in hooks that let the request's cancellation and
 * deadline stop it. A thread-local slot, filled by arm and cleared by disarm, gives the
 * context-free busy handler its control and the arming instant. The progress hook instead gets the
 * control directly as its argument. begin_controlled_operation installs both hooks and registers
 * the connection's interrupt callback. finish and abandon undo them and restore the default busy
 * timeout, setting lease.tainted whenever the connection may have changed. setup_pooled_connection
 * runs the same sequence inline around validating a newly opened connection, then installs the
 * request authorizer and attaches the schema watch.
 */
#include "storage/controlled_operation.h"

#include <sqlite3.h>

#include <optional>
#include <thread>

#include "sqlite/statement_execution.h"

namespace quorvel {

namespace {

// SQLite calls the busy handler without a context of its own; it finds the request here.
// The control stays alive while armed: the operation's caller holds it.
struct ControlledOperationSlot {
  // Null means disarmed: the busy handler then gives up at once.
  RequestControl* control = nullptr;
  Instant armed_at{0, 0};
};
// One slot per thread: the hooks fire on the thread running the statement, so they see that
// thread's operation.
thread_local ControlledOperationSlot current_slot;

// A nonzero return from a SQLite progress handler aborts the running statement as interrupted.
int interruption_progress_hook(void* control) noexcept {
  try {
    return interruption_probe(*static_cast<RequestControl*>(control)) ? 1 : 0;
  } catch (...) {
    return 1;  // cannot tell: stop rather than run unchecked
  }
}

// Called every kProgressHookInstructions virtual-machine instructions; `control` must stay alive
// until remove_progress_hook runs.
void install_progress_hook(sqlite3* db, RequestControl& control) noexcept {
  sqlite3_progress_handler(db, kProgressHookInstructions, interruption_progress_hook, &control);
}

void remove_progress_hook(sqlite3* db) noexcept { sqlite3_progress_handler(db, 0, nullptr, nullptr); }

// Setting a busy timeout replaces any busy handler, so this both removes cancellable_busy_handler
// and restores the default wait.
int restore_busy_timeout(sqlite3* db) noexcept { return sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs); }

// A failure of an engine-issued hook call: the classified kind, `message`, the cause kept.
EngineError hook_error(const SqliteConnection& connection, int rc, std::string_view message) {
  // The connection's classification of rc is kept as the cause, and its kind becomes the kind of
  // the returned error.
  EngineError cause = connection.fail_code(rc);
  const ErrorKind kind = cause.kind();
  return storage_error_with_cause(kind, message, std::move(cause));
}

// Disarms on every exit from its scope, including early returns and exceptions.
struct ArmedSlot {
  explicit ArmedSlot(RequestControl& control) noexcept { arm_controlled_operation(control); }
  ~ArmedSlot() { disarm_controlled_operation(); }
  ArmedSlot(const ArmedSlot&) = delete;
  ArmedSlot& operator=(const ArmedSlot&) = delete;
};

}  // namespace

void arm_controlled_operation(RequestControl& control) noexcept {
  current_slot = ControlledOperationSlot{&control, Instant::now()};
}

void disarm_controlled_operation() noexcept { current_slot = ControlledOperationSlot{}; }

// Retries 0 to 9 sleep 1 ms, 10 to 19 sleep 5 ms, and 20 or more sleep 10 ms; a negative n gets 1
// ms.
std::chrono::milliseconds busy_backoff(int n) noexcept {
  if (n < 10) return std::chrono::milliseconds(1);
  if (n < 20) return std::chrono::milliseconds(5);
  return std::chrono::milliseconds(10);
}

int cancellable_busy_handler(void*, int n) noexcept {
  try {
    const ControlledOperationSlot slot = current_slot;
    if (slot.control == nullptr || is_request_interrupted(*slot.control)) return 0;
    // The budget is measured from arming, not per lock, so all busy waits of one operation share
    // the 5 s.
    const std::chrono::nanoseconds budget = kBusyBudget;
    const std::chrono::nanoseconds elapsed = slot.armed_at.until(Instant::now(), budget);
    if (elapsed >= budget) return 0;
    // The sleep is clipped to what is left, e.g. 4.997 s elapsed at retry 25 sleeps 3 ms, not 10.
    const std::chrono::nanoseconds sleep = std::min<std::chrono::nanoseconds>(busy_backoff(n), budget - elapsed);
    if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
    // Checked again after sleeping, so an interruption that came during the sleep ends the wait
    // without another retry.
    if (is_request_interrupted(*slot.control)) return 0;
    return slot.armed_at.until(Instant::now(), budget) < budget ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The slot must already be armed (run_controlled_operation arms it), or the busy handler gives up
// at once. armed_control is set only on success, and finish_controlled_operation requires it.
Status begin_controlled_operation(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control) {
  PooledConnection& pooled = live_pooled_connection(lease);
  sqlite3* db = pooled.connection.handle();
  // Replaces the 5000 ms busy timeout for the length of the operation.
  if (const int rc = sqlite3_busy_handler(db, cancellable_busy_handler, nullptr); rc != SQLITE_OK) {
    lease.tainted = true;
    return hook_error(pooled.connection, rc, "failed to install the SQLite cancellable busy handler");
  }
  install_progress_hook(db, *control);
  const RequestOutcome outcome = register_interrupt_callback(*control, pooled.interrupt_callback);
  // An outcome here means the request was already interrupted, so the hooks just installed are
  // removed before returning.
  if (outcome != RequestOutcome::None) {
    remove_progress_hook(db);
    if (restore_busy_timeout(db) != SQLITE_OK) lease.tainted = true;
    return interruption_error(outcome);
  }
  lease.armed_control = control;
  return ok_status();
}

Status finish_controlled_operation(ConnectionLease& lease) {
  // Moved out first, so the lease no longer holds the control on any path, including the throw.
  std::shared_ptr<RequestControl> control = std::move(lease.armed_control);
  if (control == nullptr) throw InvariantFailure("a controlled SQLite operation is armed");
  PooledConnection& pooled = live_pooled_connection(lease);
  sqlite3* db = pooled.connection.handle();
  remove_progress_hook(db);
  // The callback is still cleared below even if this restore fails.
  const int rc = restore_busy_timeout(db);
  // An interruption recorded while the statement ran may have left the connection mid-way.
  if (clear_interrupt_callback(*control) != RequestOutcome::None) lease.tainted = true;
  if (rc != SQLITE_OK) {
    lease.tainted = true;
    return hook_error(pooled.connection, rc, "failed to restore the SQLite busy timeout");
  }
  return ok_status();
}

void abandon_controlled_operation(ConnectionLease& lease) noexcept {
  std::shared_ptr<RequestControl> control = std::move(lease.armed_control);
  // A lease without a connection gets only its callback cleared.
  if (lease.pooled != nullptr) {
    sqlite3* db = lease.pooled->connection.handle();
    remove_progress_hook(db);
    (void)restore_busy_timeout(db);
  }
  try {
    clear_interrupt_callback(*control);
  } catch (...) {
    // The connection is closed anyway; a stale callback only finds a cleared handle.
  }
  lease.tainted = true;
}

Result<ResultSet> run_controlled_query(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                                       std::string_view sql, std::span<const SqlValue> params,
                                       std::uint64_t max_rows, std::uint64_t max_bytes) {
  // The lambda captures by reference and runs between begin and finish, while the slot is armed.
  return run_controlled_operation(lease, control, [&](PooledConnection& pooled) {
    return run_read_query(pooled.connection, pooled.schema_watch, sql, params, max_rows, max_bytes);
  });
}

Result<std::uint64_t> run_controlled_execute(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                                             std::string_view sql, std::span<const SqlValue> params) {
  return run_controlled_operation(lease, control, [&](PooledConnection& pooled) {
    return execute_bound_statement(pooled.connection, pooled.schema_watch, sql, params);
  });
}

Result<std::unique_ptr<PooledConnection>> setup_pooled_connection(ShardPool& pool,
                                                                  const std::shared_ptr<RequestControl>& control) {
  const PoolStorage& storage = pool.storage();
  // The schema generation is read before the file is opened and then recorded on the new
  // connection.
  const std::uint64_t generation = storage.schema_generation();
  RootUse use = storage.connection_use();
  QV_ASSIGN_OR_RETURN(SqliteConnection opened, storage.open_shard_file(pool.shard()));
  // Built now so the interrupt callback exists; every early return below closes it.
  auto pooled = std::make_unique<PooledConnection>(std::move(use), std::move(opened), pool.shard(), generation);
  sqlite3* db = pooled->connection.handle();
  {
    // The slot is armed only for validation; the authorizer install and schema-watch attach below
    // run after it is disarmed.
    ArmedSlot armed(*control);
    if (const int rc = sqlite3_busy_handler(db, cancellable_busy_handler, nullptr); rc != SQLITE_OK) {
      return pooled->connection.fail_code(rc);
    }
    install_progress_hook(db, *control);
    if (const RequestOutcome outcome = register_interrupt_callback(*control, pooled->interrupt_callback);
        outcome != RequestOutcome::None) {
      remove_progress_hook(db);
      (void)restore_busy_timeout(db);
      return interruption_error(outcome);
    }
    Status validated = ok_status();
    // Validation runs only if the request has no outcome yet.
    if (request_outcome(*control) == RequestOutcome::None) {
      validated = storage.validate_shard_connection(pooled->connection, pool.shard());
    }
    // The cleanup runs whatever validation returned. Errors then take precedence in this order:
    // interruption, validation failure, busy-timeout restore failure.
    remove_progress_hook(db);
    std::optional<EngineError> timeout_error;
    if (const int rc = restore_busy_timeout(db); rc != SQLITE_OK) {
      timeout_error = hook_error(pooled->connection, rc, "failed to restore the SQLite busy timeout after setup");
    }
    const RequestOutcome recorded = clear_interrupt_callback(*control);
    // A validation cut short by an interruption proves nothing about the file: only an
    // uninterrupted one may mark the database degraded.
    if (recorded != RequestOutcome::None) return interruption_error(recorded);
    if (!validated.ok() && validated.error().kind() == ErrorKind::DataCorruption) storage.mark_database_degraded();
    if (!validated.ok()) return std::move(validated).error();
    if (timeout_error) return std::move(*timeout_error);
  }
  // Installed only after validation, so the validation statements never pass through the request
  // authorizer or set its flags.
  if (const int rc = set_request_authorizer(db, &pooled->flags); rc != SQLITE_OK) {
    return pooled->connection.fail_code(rc);
  }
  // Reached only when setup fully succeeded; every earlier return drops the connection before the
  // watch is attached.
  pooled->schema_watch.attach(pooled->connection);
  return pooled;
}

}  // namespace quorvel
