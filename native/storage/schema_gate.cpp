/*
 * Implements the schema gate's states and its two guards. Ordinary operations pass
 * admit_schema_operation, which counts them in admitted_ only while the gate is Open. A schema
 * holder moves the gate to Migrating with enter_schema_migration, waits in
 * block_until_schema_quiescent for the count to reach zero, and then reopens the gate with
 * publish_schema_migration. An unpublished migration guard restores the state it entered from, and
 * mark_integrity_failed overrides every state.
 */
#include "storage/schema_gate.h"

#include <limits>

#include "control/suspended_requests.h"
#include "runtime/controlled_wait.h"

namespace quorvel {

namespace {
constexpr char kIntegrityFailed[] = "database integrity verification failed";
}

SchemaGateState SchemaGate::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

std::uint64_t SchemaGate::admitted() const {
  std::lock_guard lock(lock_);
  return admitted_;
}

// Waiters are woken only after lock_ is released, and only when the count falls from one to zero.
bool SchemaGate::release_admission() noexcept {
  bool quiet;
  {
    std::lock_guard lock(lock_);
    if (admitted_ == 0) return false;
    quiet = --admitted_ == 0;
  }
  if (quiet) quiescence_notify_.notify_waiters();
  return true;
}

SchemaOperationGuard& SchemaOperationGuard::operator=(SchemaOperationGuard&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release_admission();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

SchemaOperationGuard::~SchemaOperationGuard() {
  // A guard holds exactly one admission, so the count cannot be 0 here.
  if (gate_) gate_->release_admission();
}

// The gate is moved out before the check, so the guard holds nothing afterwards even when
// InvariantFailure is thrown.
void SchemaOperationGuard::release() {
  if (!gate_) return;
  auto gate = std::move(gate_);
  if (!gate->release_admission()) {
    throw InvariantFailure("a schema operation guard releases exactly one admission");
  }
}

SchemaMigrationGuard::SchemaMigrationGuard(SchemaMigrationGuard&& other) noexcept
    : gate_(std::move(other.gate_)),
      restore_state_(other.restore_state_),
      published_(other.published_) {}

SchemaMigrationGuard& SchemaMigrationGuard::operator=(SchemaMigrationGuard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    restore_state_ = other.restore_state_;
    published_ = other.published_;
  }
  return *this;
}

SchemaMigrationGuard::~SchemaMigrationGuard() { release(); }

void SchemaMigrationGuard::release() noexcept {
  if (!gate_) return;
  auto gate = std::move(gate_);
  // A published guard leaves the state alone, because publish_schema_migration has already set
  // Open.
  if (published_) return;
  std::lock_guard lock(gate->lock_);
  // Any other state (IntegrityFailed above all) outlives the guard.
  if (gate->state_ == SchemaGateState::Migrating) gate->state_ = restore_state_;
}

Result<SchemaOperationGuard> admit_schema_operation(const std::shared_ptr<SchemaGate>& gate) {
  {
    std::lock_guard lock(gate->lock_);
    switch (gate->state_) {
      case SchemaGateState::Migrating:
        return EngineError::busy("an application-schema migration is in progress");
      case SchemaGateState::PartialMigration:
        return EngineError::failed_precondition("a partial application-schema migration must be resumed");
      case SchemaGateState::IntegrityFailed:
        return EngineError::data_corruption(kIntegrityFailed);
      case SchemaGateState::Open:
        break;
    }
    // Refuses with Internal rather than letting the count wrap to zero.
    if (gate->admitted_ == std::numeric_limits<std::uint64_t>::max()) {
      return EngineError::internal("application-schema operation count overflowed");
    }
    ++gate->admitted_;
  }
  // Built after lock_ is released; dropping it returns the admission.
  SchemaOperationGuard admission(gate);
  note_held_on_thread(gate.get());  // outside the gate's lock: the record may grow
  return admission;
}

Result<SchemaMigrationGuard> enter_schema_migration(const std::shared_ptr<SchemaGate>& gate) {
  std::lock_guard lock(gate->lock_);
  switch (gate->state_) {
    case SchemaGateState::Migrating:
      return EngineError::busy(kMigrationInProgress);
    case SchemaGateState::IntegrityFailed:
      return EngineError::data_corruption(kIntegrityFailed);
    case SchemaGateState::Open:
    case SchemaGateState::PartialMigration:
      break;
  }
  // Recorded so an unpublished guard puts back Open or PartialMigration, whichever state the
  // migration was entered from.
  SchemaGateState entered_from = gate->state_;
  gate->state_ = SchemaGateState::Migrating;
  return SchemaMigrationGuard(gate, entered_from);
}

// Registers a fresh waiter before each read of the count. Trace: the first poll registers, reads 2
// and returns false; later polls return false until the waiter is notified, then register again,
// read 0 and return true.
bool SchemaQuiescenceWait::poll() {
  if (waiter_.has_value() && !waiter_->poll()) return false;
  waiter_.emplace(gate_.quiescence_notify(), parker_);
  if (gate_.admitted() != 0) return false;
  waiter_.reset();
  return true;
}

bool block_until_schema_quiescent(const SchemaMigrationGuard& guard, const CancellationToken& cancel) {
  const CancellationToken never = CancellationToken::never_cancelled();
  ControlledWait wait(Deadline::never(), cancel, never);
  SchemaQuiescenceWait quiescence(*guard.gate(), wait.parker());
  // An empty result from the race means the quiescence step completed; a value means the wait
  // ended through cancel.
  return !wait.race(quiescence).has_value();
}

Status publish_schema_migration(SchemaMigrationGuard guard) {
  SchemaGate& gate = *guard.gate_;
  std::lock_guard lock(gate.lock_);
  switch (gate.state_) {
    // Success needs Migrating with no admission. published_ is set only then, so after a failed
    // return the consumed guard's destructor still restores the entered state if the gate is
    // Migrating.
    case SchemaGateState::Migrating:
      if (gate.admitted_ != 0) {
        return EngineError::internal("application-schema migration was published before operations quiesced");
      }
      gate.state_ = SchemaGateState::Open;
      guard.published_ = true;
      return ok_status();
    case SchemaGateState::IntegrityFailed:
      return EngineError::data_corruption(kIntegrityFailed);
    case SchemaGateState::Open:
    case SchemaGateState::PartialMigration:
      break;
  }
  return EngineError::internal("application-schema migration guard lost exclusive ownership");
}

// Overwrites any state, Migrating included; a live migration guard then finds the gate no longer
// Migrating and leaves IntegrityFailed in place.
void mark_integrity_failed(SchemaGate& gate) {
  std::lock_guard lock(gate.lock_);
  gate.state_ = SchemaGateState::IntegrityFailed;
}

}  // namespace quorvel
