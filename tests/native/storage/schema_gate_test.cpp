/*
 * Exercises SchemaGate, which lets ordinary schema operations in through counted admissions and
 * lets a single migration holder shut them out. admit_schema_operation returns a guard that raises
 * gate->admitted(); release or destruction lowers it, and a move transfers it.
 * enter_schema_migration moves the gate to Migrating and refuses new admissions and a second
 * holder. block_until_schema_quiescent waits for the count to reach zero unless cancelled, and
 * publish_schema_migration reopens the gate only when nothing is admitted. A migration guard
 * dropped without publishing puts back its restore state, possibly PartialMigration, while
 * mark_integrity_failed sets a state that outlasts guards and refuses everything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/notify.h"
#include "runtime/parker.h"
#include "storage/schema_gate.h"

namespace quorvel {
namespace {

// The gate functions take the gate as a shared_ptr, so every test allocates a fresh one with
// make_shared.
std::shared_ptr<SchemaGate> new_gate() { return std::make_shared<SchemaGate>(); }

// Every gate refusal checked here must carry an exact diagnostic and no underlying source error.
void expect_error(const EngineError& error, ErrorKind kind, const char* message) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.diagnostic(), message);
  EXPECT_EQ(error.source(), nullptr);
}

TEST(SchemaGate, AdmissionsCountAndReleaseOnAnyPath) {
  auto gate = new_gate();
  {
    auto first = admit_schema_operation(gate);
    ASSERT_TRUE(first.ok());
    auto second = admit_schema_operation(gate);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(gate->admitted(), 2u);
    // Moving the guard keeps the count at 2; the final count of 0 shows the moved-from guard
    // releases nothing when it is destroyed.
    SchemaOperationGuard moved = std::move(first).value();
    EXPECT_EQ(gate->admitted(), 2u);
    // After an early release() the guard no longer holds, and its later destructor leaves the
    // count alone: 2 becomes 1 here and only the second guard's scope exit brings it to 0.
    moved.release();
    EXPECT_FALSE(moved.holds());
    EXPECT_EQ(gate->admitted(), 1u);
  }
  EXPECT_EQ(gate->admitted(), 0u);
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
}

TEST(SchemaGate, EnterBesideAnAdmittedOperationThenPublishTooEarly) {
  auto gate = new_gate();
  auto operation = admit_schema_operation(gate);
  ASSERT_TRUE(operation.ok());
  // Entering is allowed while an operation is still admitted; it only stops further admissions, so
  // the holder has to wait for quiescence before publishing.
  auto guard = enter_schema_migration(gate);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(gate->state(), SchemaGateState::Migrating);

  auto refused = admit_schema_operation(gate);
  ASSERT_FALSE(refused.ok());
  expect_error(refused.error(), ErrorKind::Busy, "an application-schema migration is in progress");

  auto second = enter_schema_migration(gate);
  ASSERT_FALSE(second.ok());
  expect_error(second.error(), ErrorKind::Busy, "an application-schema migration is already in progress");

  // Publishing with one admission still out fails as Internal, yet the consumed guard still
  // returns the gate to Open and leaves the admission counted.
  Status published = publish_schema_migration(std::move(guard).value());
  ASSERT_FALSE(published.ok());
  expect_error(published.error(), ErrorKind::Internal,
               "application-schema migration was published before operations quiesced");
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  EXPECT_EQ(gate->admitted(), 1u);
}

TEST(SchemaGate, QuiescenceWaitEndsWhenTheLastAdmissionEnds) {
  auto gate = new_gate();
  auto operation = admit_schema_operation(gate);
  ASSERT_TRUE(operation.ok());
  auto guard = enter_schema_migration(gate);
  ASSERT_TRUE(guard.ok());

  // An async waiter registers before it reads the count, so the release cannot slip between.
  Parker parker;
  // The test uses both waiting styles at once: a blocking call on a second thread and this
  // registered waiter parked on the main thread.
  Notify::Waiter async_waiter(gate->quiescence_notify(), parker);
  ASSERT_EQ(gate->admitted(), 1u);

  std::atomic<bool> returned{false};
  // returned records block_until_schema_quiescent's result, which is true when the count reached
  // zero and false when the wait was cancelled.
  std::thread waiter([&] { returned = block_until_schema_quiescent(*guard, CancellationToken::never_cancelled()); });
  // The admission guard is moved into its own thread, so the release may come before or after
  // either waiter starts, and both waits must end in every order.
  std::thread releaser([op = std::move(operation).value()]() mutable { op.release(); });
  park_until_ready(parker, async_waiter);
  releaser.join();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(gate->admitted(), 0u);
  // Publishing now succeeds because the count is zero.
  EXPECT_TRUE(publish_schema_migration(std::move(guard).value()).ok());
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
}

// A cancel ends the wait while the operation is still admitted; the guard released after it
// leaves the gate as it was, so the operation's release and new admissions go on as usual.
TEST(SchemaGate, CancelledQuiescenceWaitLeavesTheGateAsItWas) {
  auto gate = new_gate();
  auto operation = admit_schema_operation(gate);
  ASSERT_TRUE(operation.ok());
  CancellationToken cancel;
  {
    auto guard = enter_schema_migration(gate);
    ASSERT_TRUE(guard.ok());
    // The cancel may land before or after the wait begins; in either order the wait returns false.
    std::thread canceller([&] { cancel.cancel(); });
    EXPECT_FALSE(block_until_schema_quiescent(*guard, cancel));
    canceller.join();
    // The cancelled wait leaves the count untouched, and the unpublished guard's destruction at
    // scope end restores Open.
    EXPECT_EQ(gate->admitted(), 1u);
  }
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  // The returned guard is a temporary released at the end of the statement, so the count goes 1,
  // 2, 1, and the explicit release brings it to 0.
  EXPECT_TRUE(admit_schema_operation(gate).ok());
  operation->release();
  EXPECT_EQ(gate->admitted(), 0u);
}

TEST(SchemaGate, UnpublishedGuardRestoresItsState) {
  // entered_from is the state before entering, owner_sets_partial says whether the holder changes
  // its restore state, and after_release is the state expected once the unpublished guard is
  // destroyed.
  struct Case {
    SchemaGateState entered_from;
    bool owner_sets_partial;
    SchemaGateState after_release;
  };
  const Case cases[] = {
      {SchemaGateState::Open, false, SchemaGateState::Open},
      {SchemaGateState::Open, true, SchemaGateState::PartialMigration},
      {SchemaGateState::PartialMigration, false, SchemaGateState::PartialMigration},
  };
  for (const Case& c : cases) {
    auto gate = new_gate();
    if (c.entered_from == SchemaGateState::PartialMigration) {
      // PartialMigration is reached by a first holder that sets it as its restore state and is
      // dropped unpublished at the end of this block.
      auto setup = enter_schema_migration(gate);
      ASSERT_TRUE(setup.ok());
      setup->set_restore_state(SchemaGateState::PartialMigration);
    }
    ASSERT_EQ(gate->state(), c.entered_from);
    {
      auto guard = enter_schema_migration(gate);
      ASSERT_TRUE(guard.ok());
      // A new guard starts with the state it entered from as its restore state, so
      // PartialMigration carries over until a publish clears it.
      EXPECT_EQ(guard->restore_state(), c.entered_from);
      if (c.owner_sets_partial) guard->set_restore_state(SchemaGateState::PartialMigration);
    }
    EXPECT_EQ(gate->state(), c.after_release);
  }
}

TEST(SchemaGate, HolderThatUnwindsReleasesTheGate) {
  auto gate = new_gate();
  auto operation = admit_schema_operation(gate);
  ASSERT_TRUE(operation.ok());
  // Declared outside the try block so the thread can still be joined after the guard has unwound.
  std::thread releaser;
  try {
    auto guard = enter_schema_migration(gate);
    ASSERT_TRUE(guard.ok());
    releaser = std::thread([op = std::move(operation).value()]() mutable { op.release(); });
    ASSERT_TRUE(block_until_schema_quiescent(*guard, CancellationToken::never_cancelled()));
    // The guard is destroyed during stack unwinding after a successful wait, and that destruction
    // alone must return the gate to Open so a new holder can enter.
    throw InvariantFailure("open failed after the quiescence wait");
  } catch (const InvariantFailure&) {
  }
  releaser.join();
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  EXPECT_TRUE(enter_schema_migration(gate).ok());
}

TEST(SchemaGate, PartialMigrationRefusesOperationsButAdmitsANewHolder) {
  auto gate = new_gate();
  {
    auto guard = enter_schema_migration(gate);
    ASSERT_TRUE(guard.ok());
    guard->set_restore_state(SchemaGateState::PartialMigration);
  }
  // PartialMigration refuses operations with FailedPrecondition rather than Busy, but a new
  // migration may enter, and publishing it with nothing admitted reopens the gate.
  auto refused = admit_schema_operation(gate);
  ASSERT_FALSE(refused.ok());
  expect_error(refused.error(), ErrorKind::FailedPrecondition,
               "a partial application-schema migration must be resumed");
  auto guard = enter_schema_migration(gate);
  ASSERT_TRUE(guard.ok());
  EXPECT_TRUE(publish_schema_migration(std::move(guard).value()).ok());
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
}

TEST(SchemaGate, IntegrityFailureSurvivesTheGuardAndRefusesEverything) {
  auto gate = new_gate();
  auto guard = enter_schema_migration(gate);
  ASSERT_TRUE(guard.ok());
  // Marking integrity failed while a migration holds the gate makes its publish fail and leaves
  // IntegrityFailed in place instead of Open.
  mark_integrity_failed(*gate);
  Status published = publish_schema_migration(std::move(guard).value());
  ASSERT_FALSE(published.ok());
  expect_error(published.error(), ErrorKind::DataCorruption, "database integrity verification failed");
  EXPECT_EQ(gate->state(), SchemaGateState::IntegrityFailed);

  // Admission and entry both report the same DataCorruption diagnostic from now on.
  auto admitted = admit_schema_operation(gate);
  ASSERT_FALSE(admitted.ok());
  expect_error(admitted.error(), ErrorKind::DataCorruption, "database integrity verification failed");
  auto entered = enter_schema_migration(gate);
  ASSERT_FALSE(entered.ok());
  expect_error(entered.error(), ErrorKind::DataCorruption, "database integrity verification failed");
}

TEST(SchemaGate, AdmissionTakenBeforeIntegrityFailureStillReleases) {
  auto gate = new_gate();
  auto operation = admit_schema_operation(gate);
  ASSERT_TRUE(operation.ok());
  mark_integrity_failed(*gate);
  // An admission taken before the failure can still be released, bringing the count back to 0.
  operation->release();
  EXPECT_EQ(gate->admitted(), 0u);
}

}  // namespace
}  // namespace quorvel
