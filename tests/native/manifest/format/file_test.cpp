// Opening manifest.sqlite: only a real file in a real directory, canonical directory
// resolution, connection checks, the b-tree verification and the WAL switch.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "manifest/format/file.h"
#include "manifest/schema_fixture.h"
#include "sqlite/pragma_access.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test_support::fails_with;
using test_support::is_ok;
using test_support::TempDir;

// Each test gets its own temporary directory. `root_` is declared after `temp_`, so members
// initialize in that order and `temp_` already exists when `root_` reads its path.
class ManifestFileTest : public ::testing::Test {
 protected:
  TempDir temp_{"quorvel-manifest-file"};
  const fs::path root_ = temp_.path();
};

// `kManifestOpenFlags` never creates a file, and SQLITE_OPEN_NOFOLLOW makes SQLite refuse a
// database path that is a symbolic link. The create variant differs only by SQLITE_OPEN_CREATE, so
// both entry points share the no-link rule and extended result codes.
TEST(ManifestOpenFlags, ReadWriteNoLinkAndExtendedResultCodes) {
  EXPECT_EQ(kManifestOpenFlags, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE);
  EXPECT_EQ(kManifestCreateFlags, kManifestOpenFlags | SQLITE_OPEN_CREATE);
}

TEST_F(ManifestFileTest, CreatesConfiguresAndSwitchesToWal) {
  const fs::path path = root_ / "manifest.sqlite";
  Result<SqliteConnection> connection = open_manifest_file(path);
  ASSERT_TRUE(is_ok(connection));
  ASSERT_TRUE(is_ok(prepare_manifest_connection(*connection)));
  EXPECT_EQ(*read_pragma<std::int64_t>(*connection, "foreign_keys"), 1);
  EXPECT_EQ(*read_pragma<std::int64_t>(*connection, "synchronous"), 2);
  EXPECT_EQ(*read_pragma<std::int64_t>(*connection, "cell_size_check"), 1);
  ASSERT_TRUE(is_ok(enable_manifest_wal(*connection)));
  EXPECT_EQ(*read_pragma<std::string>(*connection, "journal_mode"), "wal");
  EXPECT_TRUE(fs::is_regular_file(path));

  // The first open created the file, so the open that requires an existing manifest now succeeds
  // on the same path.
  Result<SqliteConnection> again = open_existing_manifest(path);
  EXPECT_TRUE(is_ok(again));
}

TEST_F(ManifestFileTest, PathRefusals) {
  const fs::path real = root_ / "real.sqlite";
  // Writes one byte so that `real.sqlite` is a real regular file. The link to it is then refused
  // because it is a link, not because its target is missing.
  std::ofstream(real).put('\0');
  fs::create_symlink(real, root_ / "manifest.sqlite");
  fs::create_directory(root_ / "dir");
  fs::create_directory_symlink(root_ / "dir", root_ / "linked");
  fs::create_directory(root_ / "manifest_dir.sqlite");

  // Selects the entry point for each case: the creating open, the existing-only open, or directory
  // resolution alone.
  enum Operation { kOpen, kExisting, kResolve };
  struct Case {
    fs::path path;
    Operation operation;
    ErrorKind kind;
    std::string message;
  };
  // The expected messages name the link path exactly as given, not the file it points to.
  const std::string link = (root_ / "manifest.sqlite").string();
  // The link is refused by both opens. A directory named like a database is not a real file. A
  // missing file is corruption only when the manifest is required. A missing parent is unavailable
  // storage. A linked parent is refused. `dir/..` has no file name, and `/` has no parent.
  const Case cases[] = {
      {root_ / "manifest.sqlite", kOpen, ErrorKind::FailedPrecondition, "manifest " + link + " is not a real file"},
      {root_ / "manifest.sqlite", kExisting, ErrorKind::FailedPrecondition, "manifest " + link + " is not a real file"},
      {root_ / "manifest_dir.sqlite", kOpen, ErrorKind::FailedPrecondition,
       "manifest " + (root_ / "manifest_dir.sqlite").string() + " is not a real file"},
      {root_ / "missing.sqlite", kExisting, ErrorKind::DataCorruption,
       "required manifest " + (root_ / "missing.sqlite").string() + " is missing"},
      {root_ / "absent" / "manifest.sqlite", kOpen, ErrorKind::StorageUnavailable,
       "failed to inspect manifest directory " + (root_ / "absent").string()},
      {root_ / "linked" / "manifest.sqlite", kOpen, ErrorKind::FailedPrecondition,
       "manifest path " + (root_ / "linked").string() + " is not a real directory"},
      {root_ / "dir" / "..", kResolve, ErrorKind::FailedPrecondition,
       "manifest path " + (root_ / "dir" / "..").string() + " has no file name"},
      {fs::path("/"), kResolve, ErrorKind::FailedPrecondition, "manifest path / has no parent directory"},
  };
  // `outcome` stays `ok_status()` when the call succeeds, so an unexpected success fails
  // `fails_with` for that case.
  for (const Case& c : cases) {
    Status outcome = ok_status();
    if (c.operation == kOpen) {
      Result<SqliteConnection> opened = open_manifest_file(c.path);
      if (!opened.ok()) outcome = opened.error();
    } else if (c.operation == kExisting) {
      Result<SqliteConnection> opened = open_existing_manifest(c.path);
      if (!opened.ok()) outcome = opened.error();
    } else {
      Result<fs::path> resolved = resolve_manifest_directory(c.path);
      if (!resolved.ok()) outcome = resolved.error();
    }
    EXPECT_TRUE(fails_with(outcome, c.kind, c.message)) << c.path;
  }
  // The missing-file case is repeated to check that the error carries an underlying source, and
  // that the existing-only open did not create the file as a side effect.
  Result<SqliteConnection> missing = open_existing_manifest(root_ / "missing.sqlite");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().source(), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "missing.sqlite"));
}

TEST_F(ManifestFileTest, RootReachedThroughALinkResolvesToItsCanonicalDirectory) {
  fs::create_directory(root_ / "data");
  fs::create_directory_symlink(root_ / "data", root_ / "alias");
  // The parent itself is a real directory; a link further up is resolved away.
  fs::create_directory(root_ / "data" / "root");
  // The expected result is built from `fs::canonical(root_)`, because the temporary root may
  // itself be reached through a link. Resolution removes every link above the parent, not only the
  // `alias` one.
  Result<fs::path> resolved = resolve_manifest_directory(root_ / "alias" / "root" / "manifest.sqlite");
  ASSERT_TRUE(is_ok(resolved));
  EXPECT_EQ(*resolved, fs::canonical(root_) / "data" / "root" / "manifest.sqlite");
  // Opening through the alias creates the manifest inside the real `data/root` directory.
  EXPECT_TRUE(is_ok(open_manifest_file(root_ / "alias" / "root" / "manifest.sqlite")));
  EXPECT_TRUE(fs::exists(root_ / "data" / "root" / "manifest.sqlite"));
}

TEST_F(ManifestFileTest, AFileThatIsNotADatabaseIsCorruption) {
  const fs::path path = root_ / "manifest.sqlite";
  // Writes 4096 bytes that do not form a SQLite header, so the file exists but is not a database.
  std::ofstream(path) << std::string(4096, 'x');
  Result<SqliteConnection> connection = open_manifest_file(path);
  // Opening may succeed before any page is read, so a failure at either open or prepare counts.
  // Both must map to DataCorruption.
  Status prepared = connection.ok() ? prepare_manifest_connection(*connection) : Status(connection.error());
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().kind(), ErrorKind::DataCorruption);
}

// The inner block closes the writing connection before the reopen, so
// `prepare_manifest_connection` checks the file as stored on disk.
TEST_F(ManifestFileTest, DamagedBtreeFailsTheIntegrityCheck) {
  const fs::path path = root_ / "manifest.sqlite";
  {
    Result<SqliteConnection> db = open_manifest_file(path);
    ASSERT_TRUE(db.ok());
    // An index whose stored definition no longer matches its entries.
    ASSERT_TRUE(db->execute_batch(
                      "CREATE TABLE t (a INTEGER); CREATE INDEX t_a ON t (a);"
                      "INSERT INTO t VALUES (1), (2), (3);"
                      "PRAGMA writable_schema = ON;"
                      "UPDATE sqlite_schema SET sql = 'CREATE INDEX t_a ON t (a DESC)' WHERE name = 't_a';")
                    .ok());
  }
  // The stored index now claims DESC order while its entries were written ascending, which the
  // b-tree verification in `prepare_manifest_connection` reports as corruption.
  Result<SqliteConnection> db = open_manifest_file(path);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(fails_with(prepare_manifest_connection(*db), ErrorKind::DataCorruption,
                       "SQLite manifest integrity verification failed"));
}

TEST_F(ManifestFileTest, WalThatDoesNotTakeIsRefused) {
  // An in-memory database cannot use WAL, so SQLite keeps the journal mode `memory`.
  // `enable_manifest_wal` reads the mode back and refuses rather than accepting the request
  // silently.
  Result<SqliteConnection> memory = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(memory.ok());
  EXPECT_TRUE(fails_with(enable_manifest_wal(*memory), ErrorKind::FailedPrecondition,
                       "SQLite retained journal mode memory instead of enabling WAL"));
}

}  // namespace
}  // namespace quorvel
