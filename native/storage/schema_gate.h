// SchemaGate: one per storage root and process (held by the root's coordination), keeping
// ordinary operations and schema holders (a migration, a storage-root open) apart.
// gate_lock guards `admitted` and `state`; it is a plain mutex that ignores poisoning, is held
// only for short critical sections and never while another lock is taken. Guards may be
// released on any thread. An admission counts as held by the request running on the
// admitting thread (suspended_requests.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "runtime/cancellation_token.h"
#include "runtime/notify.h"

namespace quorvel {

enum class SchemaGateState : std::uint8_t {
  Open = 0,
  Migrating = 1,
  PartialMigration = 2,
  IntegrityFailed = 3,
};

class SchemaGate;
class SchemaOperationGuard;
class SchemaMigrationGuard;
Result<SchemaOperationGuard> admit_schema_operation(const std::shared_ptr<SchemaGate>& gate);
Result<SchemaMigrationGuard> enter_schema_migration(const std::shared_ptr<SchemaGate>& gate);
Status publish_schema_migration(SchemaMigrationGuard guard);
void mark_integrity_failed(SchemaGate& gate);

class SchemaGate {
 public:
  SchemaGate() = default;
  SchemaGate(const SchemaGate&) = delete;
  SchemaGate& operator=(const SchemaGate&) = delete;

  SchemaGateState state() const;
  std::uint64_t admitted() const;

  // Woken (every registered waiter) when `admitted` falls to 0. A waiter registers a
  // Notify::Waiter first, then reads admitted(), and waits only if it is not 0.
  Notify& quiescence_notify() noexcept { return quiescence_notify_; }

 private:
  friend class SchemaOperationGuard;
  friend class SchemaMigrationGuard;
  friend Result<SchemaOperationGuard> admit_schema_operation(const std::shared_ptr<SchemaGate>& gate);
  friend Result<SchemaMigrationGuard> enter_schema_migration(const std::shared_ptr<SchemaGate>& gate);
  friend Status publish_schema_migration(SchemaMigrationGuard guard);
  friend void mark_integrity_failed(SchemaGate& gate);

  // Lowers `admitted` by one and wakes the quiescence waiters when it reaches 0.
  // Returns false (changing nothing) when no admission was held.
  bool release_admission() noexcept;

  mutable std::mutex lock_;
  std::uint64_t admitted_ = 0;
  SchemaGateState state_ = SchemaGateState::Open;
  Notify quiescence_notify_;
};

// One admitted ordinary operation. Move-only; ending it releases the admission.
class SchemaOperationGuard {
 public:
  SchemaOperationGuard(SchemaOperationGuard&& other) noexcept = default;
  SchemaOperationGuard& operator=(SchemaOperationGuard&& other) noexcept;
  SchemaOperationGuard(const SchemaOperationGuard&) = delete;
  SchemaOperationGuard& operator=(const SchemaOperationGuard&) = delete;
  ~SchemaOperationGuard();

  // Releases the admission now. A gate with no admission to release is a broken
  // invariant (InvariantFailure); the destructor path never throws.
  void release();
  bool holds() const noexcept { return gate_ != nullptr; }

 private:
  friend Result<SchemaOperationGuard> admit_schema_operation(const std::shared_ptr<SchemaGate>& gate);
  explicit SchemaOperationGuard(std::shared_ptr<SchemaGate> gate) : gate_(std::move(gate)) {}

  std::shared_ptr<SchemaGate> gate_;
};

// The exclusive hold of a gate by a schema holder. Ending it unpublished sets the gate back
// to `restore_state` if the gate is still Migrating.
class SchemaMigrationGuard {
 public:
  SchemaMigrationGuard(SchemaMigrationGuard&& other) noexcept;
  SchemaMigrationGuard& operator=(SchemaMigrationGuard&& other) noexcept;
  SchemaMigrationGuard(const SchemaMigrationGuard&) = delete;
  SchemaMigrationGuard& operator=(const SchemaMigrationGuard&) = delete;
  ~SchemaMigrationGuard();

  // Once durable work has begun its owner sets PartialMigration here.
  void set_restore_state(SchemaGateState state) noexcept { restore_state_ = state; }
  SchemaGateState restore_state() const noexcept { return restore_state_; }
  const std::shared_ptr<SchemaGate>& gate() const noexcept { return gate_; }

 private:
  friend Result<SchemaMigrationGuard> enter_schema_migration(const std::shared_ptr<SchemaGate>& gate);
  friend Status publish_schema_migration(SchemaMigrationGuard guard);
  SchemaMigrationGuard(std::shared_ptr<SchemaGate> gate, SchemaGateState restore_state)
      : gate_(std::move(gate)), restore_state_(restore_state) {}
  void release() noexcept;

  std::shared_ptr<SchemaGate> gate_;
  SchemaGateState restore_state_;
  bool published_ = false;
};

inline constexpr char kMigrationInProgress[] = "an application-schema migration is already in progress";

// Admits one ordinary operation: Busy while Migrating (kMigrationInProgress), FailedPrecondition
// while a partial migration waits, DataCorruption after an integrity failure.
Result<SchemaOperationGuard> admit_schema_operation(const std::shared_ptr<SchemaGate>& gate);

// Takes the gate exclusively without waiting for admitted operations to end.
Result<SchemaMigrationGuard> enter_schema_migration(const std::shared_ptr<SchemaGate>& gate);

// Completes once no operation is admitted through the gate, as a step to race (a
// ControlledWait). The waiter is registered before the count is read, so a release between
// the two is not lost; while the gate is Migrating the count can only fall.
class SchemaQuiescenceWait {
 public:
  SchemaQuiescenceWait(SchemaGate& gate, Parker& parker) : gate_(gate), parker_(parker) {}
  SchemaQuiescenceWait(const SchemaQuiescenceWait&) = delete;
  SchemaQuiescenceWait& operator=(const SchemaQuiescenceWait&) = delete;

  bool poll();
  Status take() { return ok_status(); }

 private:
  SchemaGate& gate_;
  Parker& parker_;
  std::optional<Notify::Waiter> waiter_;
};

// Blocks the calling thread, without a time limit, until no operation is admitted (true) or
// `cancel` is cancelled first (false).
bool block_until_schema_quiescent(const SchemaMigrationGuard& guard, const CancellationToken& cancel);

// Opens the gate again; consumes the guard whatever the outcome.
Status publish_schema_migration(SchemaMigrationGuard guard);

// The gate refuses everything from now on.
void mark_integrity_failed(SchemaGate& gate);

}  // namespace quorvel
