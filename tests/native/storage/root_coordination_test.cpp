/*
 * Checks the process-wide registry that gives each storage root one RootCoordination, and the
 * state kept on it. A coordination is found by root path, is shared while any reference lasts, and
 * is rebuilt fresh once all references drop. RootUse values decide whether the root counts as in
 * use, which a forked child relies on to refuse inherited roots. The catalog tests register live
 * catalogs, check new ones against them, publish generations, take the exclusive registration lock
 * and withdraw catalogs. The last test records and clears the schema checksums.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "storage/root_coordination.h"
#include "support/result_checks.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test_support::expect_error;
using test_support::TempDir;

// A minimal catalog: one database named main, no tables, the given generation and shard count; two
// calls with equal arguments do not conflict.
ManifestCatalog catalog_at(std::uint64_t generation, std::uint16_t shard_count = 2) {
  ManifestCatalog catalog;
  catalog.routing_catalog.shard_count = shard_count;
  catalog.logical.schema.schema_generation = generation;
  catalog.logical.databases.push_back(LogicalDatabase{1, "main"});
  return catalog;
}

// Throws on lookup failure so tests can use the coordination directly.
std::shared_ptr<RootCoordination> coordination_of(const std::filesystem::path& path) {
  Result<std::shared_ptr<RootCoordination>> found = root_coordination_for(path);
  if (!found.ok()) throw std::runtime_error(found.error().debug());
  return std::move(found).value();
}

RootUse use_of(const std::filesystem::path& path) {
  Result<RootUse> found = root_use_for(path);
  if (!found.ok()) throw std::runtime_error(found.error().debug());
  return std::move(found).value();
}

TEST(RootCoordinationRegistry, OneCoordinationPerLiveRoot) {
  TempDir root;
  auto first = coordination_of(root.path());
  // The same directory spelled with a doubled slash finds the same coordination, so lookup does
  // not depend on path spelling.
  auto again = coordination_of(root.path().parent_path().native() + "//" + root.path().filename().native());
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->gate, again->gate);
  TempDir other;
  EXPECT_NE(coordination_of(other.path()), first);

  // This state must not survive: once both references drop, the next lookup builds a coordination
  // with an open gate, a new incarnation and no trusted fingerprint.
  mark_integrity_failed(*first->gate);
  const ProcessIncarnationId old_identity = first->hilo_allocator.incarnation_id;
  first.reset();
  again.reset();
  auto fresh = coordination_of(root.path());
  EXPECT_EQ(fresh->gate->state(), SchemaGateState::Open);
  EXPECT_NE(fresh->hilo_allocator.incarnation_id, old_identity);
  expect_error(trusted_schema_fingerprint(*fresh), ErrorKind::FailedPrecondition,
                      "application schema has not completed integrity verification");
}

TEST(RootCoordinationRegistry, ARootIsInUseWhileAnyOfItsUsesLasts) {
  TempDir root;
  RootUse opening = use_of(root.path());
  const std::shared_ptr<RootCoordination> coordination = opening.coordination();
  EXPECT_EQ(coordination, coordination_of(root.path()));
  EXPECT_TRUE(coordination->in_use());
  // A second use built straight from the coordination.
  RootUse connection(coordination);
  RootUse moved = std::move(opening);
  moved.end();
  // Ending the moved-to use twice is harmless, and the remaining use keeps the root in use.
  moved.end();
  EXPECT_TRUE(coordination->in_use());
  // Replacing the last use with an empty one ends it, and the root is no longer in use.
  connection = RootUse();
  EXPECT_FALSE(coordination->in_use());
  EXPECT_FALSE(RootUse().coordination());
}

// A root counts as open at a fork while it has a use (an open, an engine not yet stopped, a
// pooled connection), not while objects of its closed databases merely keep its
// coordination alive.
TEST(RootCoordinationRegistry, AChildOfForkRefusesTheRootsInUseAtTheFork) {
  TempDir in_use_root;
  TempDir stopped_root;
  TempDir dropped_root;
  TempDir new_root;
  RootUse in_use = use_of(in_use_root.path());
  const std::shared_ptr<RootCoordination> inherited = in_use.coordination();
  // The RootUse returned here is a temporary, so this root's coordination is kept alive with no
  // use at the fork.
  const std::shared_ptr<RootCoordination> stopped = use_of(stopped_root.path()).coordination();
  // This root's coordination is dropped at once, leaving nothing of it alive at the fork.
  coordination_of(dropped_root.path()).reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child cannot report through gtest, so it folds every check into its exit code; _exit skips
  // the destructors and exit handlers it would otherwise run on inherited state.
  if (child == 0) {
    const std::string refusal = "the database at " + in_use_root.path().string() +
                                " was open in the parent process when this process was forked; close it before "
                                "forking, or start this process without fork";
    auto refused = [&](const auto& found) {
      return !found.ok() && found.error().kind() == ErrorKind::FailedPrecondition &&
             found.error().diagnostic() == refusal;
    };
    // Both lookups refuse the root still in use, with the same diagnostic.
    const bool in_use_refused =
        refused(root_coordination_for(in_use_root.path())) && refused(root_use_for(in_use_root.path()));
    Result<RootUse> reopened = root_use_for(stopped_root.path());
    // A root whose use ended reopens in the child, with a gate different from the inherited one.
    const bool stopped_opens = reopened.ok() && reopened->coordination()->gate != stopped->gate;
    const bool dropped_opens = root_use_for(dropped_root.path()).ok();
    auto fresh = coordination_of(new_root.path());
    const bool fresh_coordination = fresh->gate != inherited->gate &&
                                    fresh->hilo_allocator.incarnation_id != inherited->hilo_allocator.incarnation_id;
    _exit(in_use_refused && stopped_opens && dropped_opens && fresh_coordination ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's lookups leave the parent's registry unchanged.
  EXPECT_EQ(coordination_of(in_use_root.path()), inherited);
  EXPECT_EQ(coordination_of(stopped_root.path()), stopped);
}

TEST(RootCoordinationCatalogs, RegistrationRefusesAConflictingLiveCatalog) {
  TempDir root;
  auto coordination = coordination_of(root.path());
  // Holding first keeps the generation-3 catalog live; the generation-4 registration below is a
  // temporary and is not held.
  Result<std::shared_ptr<ManifestCatalog>> first = register_live_catalog(*coordination, catalog_at(3));
  ASSERT_TRUE(first.ok());
  // Another generation is not a conflict.
  EXPECT_TRUE(register_live_catalog(*coordination, catalog_at(4)).ok());
  ManifestCatalog with_table = catalog_at(3);
  with_table.logical.tables.push_back(TableCatalogEntry{1, 1, "t", TablePlacement::global(), {}, {}});
  // The same generation with a different table list conflicts with the live catalog.
  expect_error(register_live_catalog(*coordination, with_table), ErrorKind::FailedPrecondition,
                      "the committed table catalog conflicts with a live database handle; close stale handles "
                      "before reopening");
  // Dropping the last handle to the first catalog removes it from the live list, so the table
  // catalog now registers.
  first->reset();
  EXPECT_TRUE(register_live_catalog(*coordination, std::move(with_table)).ok());
}

TEST(RootCoordinationCatalogs, CheckAgainstLiveAdvancesOneGenerationOnly) {
  TempDir root;
  auto coordination = coordination_of(root.path());
  auto live = *register_live_catalog(*coordination, catalog_at(4));
  // A catalog at the live generation matches, but one two generations ahead is refused as
  // corruption and leaves the live catalog at 4.
  EXPECT_TRUE(check_catalog_against_live(*coordination, catalog_at(4)).ok());
  expect_error(check_catalog_against_live(*coordination, catalog_at(6)), ErrorKind::DataCorruption,
                      "validated manifest generation conflicts with a live catalog");
  EXPECT_EQ(read_schema_generation(*live), 4u);
  // One generation ahead is accepted and advances the live catalog to 5.
  EXPECT_TRUE(check_catalog_against_live(*coordination, catalog_at(5)).ok());
  EXPECT_EQ(read_schema_generation(*live), 5u);
  // A different shard count at the current generation conflicts.
  expect_error(check_catalog_against_live(*coordination, catalog_at(5, 3)), ErrorKind::FailedPrecondition,
                      "the validated table catalog conflicts with a live database handle");
}

TEST(RootCoordinationCatalogs, GenerationTransitions) {
  TempDir root;
  auto coordination = coordination_of(root.path());
  auto live = *register_live_catalog(*coordination, catalog_at(2));
  EXPECT_TRUE(publish_schema_generation(*coordination, 2, 3).ok());
  // Publishing a transition the live catalog has already made succeeds again.
  EXPECT_TRUE(publish_schema_generation(*coordination, 2, 3).ok());  // already there
  EXPECT_EQ(read_schema_generation(*live), 3u);
  // Publishing from 5 while the live catalog is at 3 is refused as an internal error.
  expect_error(publish_schema_generation(*coordination, 5, 6), ErrorKind::Internal,
                      "cannot publish schema generation 6; a live catalog is at generation 3");

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ManifestCatalog at_max = catalog_at(max);
  // Advancing from the maximum would wrap to 0, and 1 -> 3 skips a generation; both are refused.
  expect_error(advance_in_memory_schema_generation(at_max, max, 0), ErrorKind::Internal,
                      "invalid in-memory schema-generation transition 18446744073709551615 -> 0");
  expect_error(advance_in_memory_schema_generation(*live, 1, 3), ErrorKind::Internal,
                      "invalid in-memory schema-generation transition 1 -> 3");
  // A valid one-step transition from 7 still needs the catalog to be at 7, not 3.
  expect_error(advance_in_memory_schema_generation(*live, 7, 8), ErrorKind::Internal,
                      "cannot publish schema generation 8; in-memory catalog is at generation 3");
}

TEST(RootCoordinationCatalogs, ExclusiveRegistration) {
  TempDir root;
  auto coordination = coordination_of(root.path());
  auto own = *register_live_catalog(*coordination, catalog_at(1));
  {
    // A second reference to the same handle means it is not exclusively owned.
    auto copy = own;
    expect_error(require_exclusive_registration(*coordination, own), ErrorKind::FailedPrecondition,
                        "table registration requires one exclusively owned database handle");
  }
  {
    // A second live handle blocks exclusive registration, even with an equal catalog.
    auto other_handle = *register_live_catalog(*coordination, catalog_at(1));
    expect_error(require_exclusive_registration(*coordination, own), ErrorKind::FailedPrecondition,
                        "table registration requires every other database handle to be closed");
  }
  {
    Result<CatalogRegistrationLock> held = require_exclusive_registration(*coordination, own);
    ASSERT_TRUE(held.ok()) << held.error().debug();
    // A registration may add tables but must keep generation, routing and owners; catalog_at(2)
    // changes the generation.
    expect_error(publish_registered_catalog(std::move(held).value(), *own, catalog_at(2)), ErrorKind::Internal,
                        "table registration changed routing, allocation-owner, or schema-generation metadata");
  }
  Result<CatalogRegistrationLock> held = require_exclusive_registration(*coordination, own);
  ASSERT_TRUE(held.ok());
  ManifestCatalog registered = catalog_at(1);
  registered.logical.tables.push_back(TableCatalogEntry{1, 1, "t", TablePlacement::global(), {}, {}});
  // Publishing with only a table added succeeds.
  Result<std::shared_ptr<ManifestCatalog>> published =
      publish_registered_catalog(std::move(held).value(), *own, registered);
  ASSERT_TRUE(published.ok());
  // The old catalog left the live list: a handle with the new table list registers fine.
  EXPECT_TRUE(register_live_catalog(*coordination, std::move(registered)).ok());
}

// A withdrawn catalog (its engine stopped) is alive but no longer live: it is neither
// checked, advanced by a published generation, nor in the way of an exclusive registration.
TEST(RootCoordinationCatalogs, AWithdrawnCatalogNoLongerCounts) {
  TempDir root;
  auto coordination = coordination_of(root.path());
  // Two handles at generation 4; until one is withdrawn, neither has the root to itself.
  auto stopped = *register_live_catalog(*coordination, catalog_at(4));
  auto running = *register_live_catalog(*coordination, catalog_at(4));
  expect_error(require_exclusive_registration(*coordination, running), ErrorKind::FailedPrecondition,
               "table registration requires every other database handle to be closed");
  ASSERT_TRUE(withdraw_live_catalog(*coordination, *stopped).ok());
  EXPECT_TRUE(require_exclusive_registration(*coordination, running).ok());
  // Publishing 4 -> 5 advances only the running catalog; the withdrawn one stays at 4.
  EXPECT_TRUE(publish_schema_generation(*coordination, 4, 5).ok());
  EXPECT_EQ(read_schema_generation(*stopped), 4u);
  EXPECT_EQ(read_schema_generation(*running), 5u);
  // The running catalog at 5 still rejects a jump to 7.
  expect_error(check_catalog_against_live(*coordination, catalog_at(7)), ErrorKind::DataCorruption,
               "validated manifest generation conflicts with a live catalog");

  ASSERT_TRUE(withdraw_live_catalog(*coordination, *running).ok());
  ASSERT_TRUE(withdraw_live_catalog(*coordination, *running).ok());  // once is enough
  // With both withdrawn nothing is live, so any generation and any table list checks fine.
  EXPECT_TRUE(check_catalog_against_live(*coordination, catalog_at(7)).ok());
  ManifestCatalog with_table = catalog_at(7);
  with_table.logical.tables.push_back(TableCatalogEntry{1, 1, "t", TablePlacement::global(), {}, {}});
  EXPECT_TRUE(check_catalog_against_live(*coordination, with_table).ok());
  auto own = *register_live_catalog(*coordination, std::move(with_table));
  EXPECT_TRUE(require_exclusive_registration(*coordination, own).ok());
  // Withdrawn catalogs keep the generations they had.
  EXPECT_EQ(read_schema_generation(*stopped), 4u);
  EXPECT_EQ(read_schema_generation(*running), 5u);
}

TEST(RootCoordinationChecksums, RecordedPairIsReadBack) {
  TempDir root;
  auto coordination = coordination_of(root.path());
  // The two digests differ in their first byte, so a swapped read-back would fail.
  Digest committed{};
  committed[0] = 1;
  Digest target{};
  target[0] = 2;
  ASSERT_TRUE(record_schema_checksums(*coordination, committed, target).ok());
  EXPECT_EQ(*trusted_schema_fingerprint(*coordination), committed);
  EXPECT_EQ(*read_schema_checksums(*coordination), target);
  // Recording two empty values clears both: the fingerprint read fails, while the checksum read
  // succeeds with no value.
  ASSERT_TRUE(record_schema_checksums(*coordination, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(trusted_schema_fingerprint(*coordination).ok());
  EXPECT_FALSE(read_schema_checksums(*coordination)->has_value());
}

}  // namespace
}  // namespace quorvel
