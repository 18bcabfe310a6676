/*
 * Tests the path that marks a database degraded. Each test opens a two-shard storage root in a
 * temporary directory and reads the result in two places: the in-memory schema gate and the
 * `database_state` column of the manifest's `quorvel_integrity` table. The manifest is read
 * directly, not through the engine. Damage can be recorded by an explicit `mark_database_degraded`
 * call or found by a validated shard opening.
 */
#include <gtest/gtest.h>

#include "engine/open/storage_root_open.h"
#include "storage/database_degradation.h"
#include "storage/root_coordination.h"
#include "storage/shard_files_fixture.h"
#include "storage/storage_root.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {
namespace {

using test_support::expect_error;
using test_support::TempDir;

// Opens `manifest.sqlite` with a plain connection and returns the first row's `database_state`. It
// throws if the statement fails to prepare or yields no row, so a test calling it fails loudly
// instead of comparing a default value.
std::int64_t stored_database_state(const std::filesystem::path& root) {
  SqliteConnection manifest = test_support::open_plain_connection(root / "manifest.sqlite");
  Result<SqliteStatement> statement = manifest.prepare("SELECT database_state FROM quorvel_integrity");
  if (!statement.ok() || !*statement->step()) throw std::runtime_error("no integrity row");
  return statement->column_int64(0);
}

TEST(DatabaseDegradation, MarksTheGateAndRecordsDegradedWithTheReadyLayout) {
  TempDir dir;
  Result<StorageRoot> opened = open_storage_root(dir.path().string(), 2);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  const StorageRoot& root = *opened;
  ASSERT_EQ(root.layout.layout_state, ShardLayoutState::Ready);
  // A freshly opened Ready root stores 2; after degradation the tests expect 4, so each check
  // compares against these two values.
  ASSERT_EQ(stored_database_state(root.root_path), 2);

  // This marks both places at once: the gate moves to IntegrityFailed and the manifest row is
  // rewritten.
  mark_database_degraded(root);
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_EQ(stored_database_state(root.root_path), 4);
  // Repeating it changes nothing and still does not fail.
  mark_database_degraded(root);
  EXPECT_EQ(stored_database_state(root.root_path), 4);
}

TEST(DatabaseDegradation, DamageFoundByAPooledOpeningReachesTheManifest) {
  TempDir dir;
  Result<StorageRoot> opened = open_storage_root(dir.path().string(), 2);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  // Adds a table to shard 1 behind the engine, so the shard's application schema no longer matches
  // the fingerprint the root trusts.
  test_support::run_sql(shard_path(*opened, 1), "CREATE TABLE behind_the_engine(a)");
  // No explicit mark call precedes this. The DataCorruption refusal from the validated opening is
  // what writes the degraded state checked on the next line.
  expect_error(open_validated_shard_connection(*opened, 1), ErrorKind::DataCorruption,
                      "shard application schema does not match its trusted fingerprint");
  EXPECT_EQ(stored_database_state(opened->root_path), 4);
}

TEST(DatabaseDegradation, MissingManifestOnlyMarksTheGate) {
  TempDir dir;
  Result<StorageRoot> opened = open_storage_root(dir.path().string(), 2);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  // With the manifest gone, marking still has to succeed on the gate. The following check shows
  // the call does not recreate the manifest file.
  std::filesystem::remove(opened->root_path / "manifest.sqlite");
  mark_database_degraded(*opened);
  EXPECT_EQ(opened->coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_FALSE(std::filesystem::exists(opened->root_path / "manifest.sqlite"));
}

}  // namespace
}  // namespace quorvel
