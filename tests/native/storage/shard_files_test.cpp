/*
 * Tests the shard-file layer: file naming, layout format checks, scanning a shards directory, path
 * and symlink rules, creating or adopting shard files, and reading their stamped identity. Each
 * test builds files in a TempDir with std::filesystem or the fixture's run_sql, calls one storage
 * function, and compares the error kind and the exact diagnostic text, which often includes the
 * printed path. Files are judged against a ShardLayout from test_layout. Its state (Creating,
 * Adopting or Ready) decides whether an unstamped or non-empty file is accepted.
 * open_or_create_shard handles a whole directory, while classify_shard_file and open_ready_shard
 * work on one file at a given generation.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "shard_files_fixture.h"
#include "storage/shard_files.h"
#include "storage/shard_metadata.h"

namespace quorvel {
namespace {

using test_support::make_ready_shards;
using test_support::pragma_int;
using test_support::run_sql;
using test_support::expect_error;
using test_support::TempDir;
using test_support::test_layout;

// std::ofstream creates or truncates the file and writes one byte, so every touched entry is a
// non-empty regular file.
void touch(const std::filesystem::path& path) { std::ofstream(path).put('x'); }

// Diagnostics embed paths in the form path.string() gives, so expected messages are built the same
// way.
std::string path_text(const std::filesystem::path& path) { return path.string(); }

TEST(ShardFileNames, AreFourDigitsAndSqlite) {
  // The shard index is zero-padded to four digits.
  EXPECT_EQ(shard_file_name(0), "0000.sqlite");
  EXPECT_EQ(shard_file_name(63), "0063.sqlite");
  EXPECT_EQ(shard_file_path("/r/shards", 3), std::filesystem::path("/r/shards/0003.sqlite"));
}

TEST(ShardLayoutFormat, ChecksInOrder) {
  // Each call breaks one argument: shard counts of 1 and 65 fall outside the accepted range, which
  // includes 4 and 64.
  expect_error(check_shard_layout_format(1, 0, kShardApplicationId, 1), ErrorKind::Internal,
                      "validated shard layout has an invalid shard count");
  expect_error(check_shard_layout_format(65, 0, kShardApplicationId, 1), ErrorKind::Internal,
                      "validated shard layout has an invalid shard count");
  // 0x80000000 is one past the signed 32-bit maximum that user_version can hold, and this refusal
  // carries an underlying source error.
  Status too_new = check_shard_layout_format(4, 0x80000000u, kShardApplicationId, 1);
  expect_error(too_new, ErrorKind::FailedPrecondition,
                      "catalog schema generation does not fit SQLite user_version");
  EXPECT_NE(too_new.error().source(), nullptr);
  // An application id of 1 or a metadata version of 2 is an unsupported format, reported as
  // corruption rather than a precondition.
  expect_error(check_shard_layout_format(4, 0, 1, 1), ErrorKind::DataCorruption,
                      "manifest shard-layout format is unsupported");
  expect_error(check_shard_layout_format(4, 0, kShardApplicationId, 2), ErrorKind::DataCorruption,
                      "manifest shard-layout format is unsupported");
  // The upper limits together, 64 shards at generation 0x7fffffff, still pass.
  EXPECT_TRUE(check_shard_layout_format(64, 0x7fffffff, kShardApplicationId, 1).ok());
}

TEST(ShardDirectoryScan, IgnoresForeignEntriesAndCountsEveryEntry) {
  TempDir root;
  const auto shards = root / "shards";
  std::filesystem::create_directory(shards);
  // With a count of 4, unrelated names, a five-digit or upper-case database name and the sidecar
  // of an out-of-range shard are all ignored, while shard 0's sidecars are accepted.
  for (const char* name : {"notes.txt", "12345.sqlite", "0001.SQLITE", "0004.sqlite-wal", "0000.sqlite",
                           "0000.sqlite-wal", "0000.sqlite-shm", "0000.sqlite-journal"}) {
    touch(shards / name);
  }
  // An unrelated subdirectory is ignored too, but it still counts as an entry.
  std::filesystem::create_directory(shards / "backup");
  for (int i = 0; i < 503; ++i) touch(shards / ("filler-" + std::to_string(i)));
  // 9 + 503 = 512 entries pass.
  Result<bool> scanned = scan_shard_directory(shards, 4, false);
  ASSERT_TRUE(scanned.ok()) << scanned.error().debug();
  EXPECT_TRUE(*scanned);
  // One more entry makes 513, past the limit of 512, so ignored entries count toward the bound
  // just as accepted ones do.
  touch(shards / "filler-last");
  expect_error(scan_shard_directory(shards, 4, false), ErrorKind::LimitExceeded,
                      "shard directory " + path_text(shards) + " exceeds its bounded entry limit");
}

TEST(ShardDirectoryScan, RefusesMisplacedEntries) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    ErrorKind kind;
    // Builds the expected message from the entry path, since most of these diagnostics print it.
    std::string (*message)(const std::filesystem::path& entry);
  };
  auto make_dir = [](const std::filesystem::path& p) { std::filesystem::create_directory(p); };
  auto make_file = [](const std::filesystem::path& p) { touch(p); };
  auto make_link = [](const std::filesystem::path& p) { std::filesystem::create_symlink("/tmp", p); };
  // 0004.sqlite is refused because shard 4 is beyond a count of 4; a symlink is refused whatever
  // its name; a sidecar or a shard must be a regular file; a byte 0xff makes the name invalid
  // UTF-8.
  const Case cases[] = {
      {"0004.sqlite", make_file, ErrorKind::FailedPrecondition,
       [](const std::filesystem::path&) { return std::string("shard directory contains unexpected database file 0004.sqlite"); }},
      {"readme", make_link, ErrorKind::FailedPrecondition,
       [](const std::filesystem::path& e) { return "shard directory entry " + path_text(e) + " is a symbolic link"; }},
      {"0000.sqlite-wal", make_dir, ErrorKind::FailedPrecondition,
       [](const std::filesystem::path& e) { return "SQLite sidecar " + path_text(e) + " is not a regular file"; }},
      {"0000.sqlite", make_dir, ErrorKind::FailedPrecondition,
       [](const std::filesystem::path& e) { return "required shard " + path_text(e) + " is not a regular file"; }},
      {"bad-\xff-name", make_file, ErrorKind::FailedPrecondition,
       [](const std::filesystem::path&) { return std::string("shard directory contains a non-UTF-8 entry name"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh root, so entries from earlier cases cannot change the outcome.
    TempDir root;
    const auto shards = root / "shards";
    std::filesystem::create_directory(shards);
    c.make(shards / c.name);
    expect_error(scan_shard_directory(shards, 4, false), c.kind, c.message(shards / c.name));
  }
}

TEST(ShardDirectoryScan, DirectoryItselfMustBeReal) {
  TempDir root;
  const auto shards = root / "shards";
  // The third argument allows a missing directory: the scan then succeeds with false, while
  // without it the absence is DataCorruption with a source error attached.
  Result<bool> missing_allowed = scan_shard_directory(shards, 2, true);
  ASSERT_TRUE(missing_allowed.ok());
  EXPECT_FALSE(*missing_allowed);
  Result<bool> missing = scan_shard_directory(shards, 2, false);
  expect_error(missing, ErrorKind::DataCorruption, "required shard directory " + path_text(shards) + " is missing");
  EXPECT_NE(missing.error().source(), nullptr);

  std::filesystem::create_directory(root / "real");
  // A symlink to a real directory is refused even when a missing directory is allowed, because the
  // shards path itself must not be a link.
  std::filesystem::create_directory_symlink(root / "real", shards);
  expect_error(scan_shard_directory(shards, 2, true), ErrorKind::FailedPrecondition,
                      "shard path " + path_text(shards) + " is not a real directory");
}

TEST(ShardPaths, NulByteIsRefusedBeforeAnySystemCall) {
  TempDir root;
  // The two-argument std::string constructor keeps the embedded NUL and the x after it, which a
  // plain C-string conversion would cut off.
  const std::filesystem::path with_nul = (root / "shards").native() + std::string("\0x", 2);
  Result<bool> scanned = scan_shard_directory(with_nul, 2, true);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(require_shard_file(with_nul).error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(inspect_shard_file(with_nul).error().kind(), ErrorKind::FailedPrecondition);
  // The length 12 keeps the trailing NUL as part of the file name.
  EXPECT_EQ(open_shard_connection(root / std::string("0000.sqlite\0", 12)).error().kind(),
            ErrorKind::FailedPrecondition);
  // Truncating at the NUL would have named the real root.
  EXPECT_FALSE(std::filesystem::exists(root / "shards"));
}

TEST(ShardFilePresence, RequireAndInspect) {
  TempDir root;
  const auto path = root / "0000.sqlite";
  // inspect_shard_file reports absence as false, while require_shard_file turns it into
  // DataCorruption.
  Result<bool> absent = inspect_shard_file(path);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  expect_error(require_shard_file(path), ErrorKind::DataCorruption,
                      "required shard " + path_text(path) + " is missing");
  // A symlink to an existing file counts as present for inspect_shard_file but is refused by
  // require_shard_file as not a real file.
  std::filesystem::create_symlink("/etc/hostname", path);
  EXPECT_TRUE(*inspect_shard_file(path));
  expect_error(require_shard_file(path), ErrorKind::FailedPrecondition,
                      "required shard " + path_text(path) + " is not a real file");
}

TEST(ShardDirectoryResolution, ResolvesAncestorLinksButNotTheDirectory) {
  TempDir root;
  std::filesystem::create_directories(root / "real" / "shards");
  std::filesystem::create_directory_symlink(root / "real", root / "alias");
  // Only the ancestor alias is a symlink, so it is resolved and the result equals the canonical
  // real directory with the file name appended.
  Result<std::filesystem::path> resolved = resolve_shard_directory(root / "alias" / "shards" / "0000.sqlite");
  ASSERT_TRUE(resolved.ok()) << resolved.error().debug();
  EXPECT_EQ(*resolved, std::filesystem::canonical(root / "real" / "shards") / "0000.sqlite");

  // When the shard's own directory is the link, resolution is refused, and the diagnostic names
  // the link path, not its target.
  std::filesystem::create_directory_symlink(root / "real" / "shards", root / "linked");
  expect_error(resolve_shard_directory(root / "linked" / "0000.sqlite"), ErrorKind::FailedPrecondition,
                      "shard path " + path_text(root / "linked") + " is not a real directory");
  // The root has no parent to check, and a missing directory is StorageUnavailable rather than
  // corruption.
  expect_error(resolve_shard_directory("/"), ErrorKind::FailedPrecondition,
                      "shard path / has no parent directory");
  Result<std::filesystem::path> missing = resolve_shard_directory(root / "nowhere" / "0000.sqlite");
  expect_error(missing, ErrorKind::StorageUnavailable,
                      "failed to inspect shard directory " + path_text(root / "nowhere"));
}

TEST(OpenOrCreateShard, CreatesStampsAndReopensWithoutChange) {
  TempDir root;
  const ShardLayout layout = test_layout(ShardLayoutState::Creating);
  const auto shards = root / "shards";
  // Creating three shards at generation 0 stamps each with the application id and a user_version
  // of 0, and no fourth file appears.
  Status created = open_or_create_shard(shards, 3, 0, layout);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  for (std::uint16_t j = 0; j < 3; ++j) {
    const auto path = shard_file_path(shards, j);
    EXPECT_EQ(pragma_int(path, "application_id"), 1364611912);
    EXPECT_EQ(pragma_int(path, "user_version"), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(shard_file_path(shards, 3)));

  // Reopening the stamped files with the same layout id succeeds whether the layout is still
  // Creating or already Ready.
  for (ShardLayoutState state : {ShardLayoutState::Creating, ShardLayoutState::Ready}) {
    Status reopened = open_or_create_shard(shards, 3, 0, test_layout(state));
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
  }
  Result<SqliteConnection> ready = open_ready_shard(shard_file_path(shards, 1), 1, 0, test_layout(ShardLayoutState::Ready));
  ASSERT_TRUE(ready.ok()) << ready.error().debug();
  // id_byte 9 gives a layout id differing from the default fill of 7, so the existing files belong
  // to another layout.
  expect_error(open_or_create_shard(shards, 3, 0, test_layout(ShardLayoutState::Ready, 9)),
                      ErrorKind::DataCorruption, "shard belongs to a different Quorvel layout");
}

TEST(OpenOrCreateShard, AdoptsUnstampedWalFilesKeepingTheirTables) {
  TempDir root;
  const auto shards = root / "shards";
  std::filesystem::create_directory(shards);
  for (std::uint16_t j = 0; j < 2; ++j) {
    // Each file gets WAL mode, a user table and one row before adoption.
    run_sql(shard_file_path(shards, j), "PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY); "
                                        "INSERT INTO items VALUES (1)");
  }
  // Adoption stamps the files in place: the row count of 1 shows the data survived, and the
  // application_id shows the stamp.
  Status adopted = open_or_create_shard(shards, 2, 0, test_layout(ShardLayoutState::Adopting));
  ASSERT_TRUE(adopted.ok()) << adopted.error().debug();
  SqliteConnection connection = test_support::open_plain_connection(shard_file_path(shards, 1));
  Result<SqliteStatement> count = connection.prepare("SELECT count(*) FROM items");
  ASSERT_TRUE(count.ok() && *count->step());
  EXPECT_EQ(count->column_int64(0), 1);
  EXPECT_EQ(pragma_int(shard_file_path(shards, 1), "application_id"), kShardApplicationId);
}

TEST(OpenOrCreateShard, AdoptingLayoutNeedsEveryFile) {
  TempDir root;
  const auto shards = root / "shards";
  std::filesystem::create_directory(shards);
  run_sql(shard_file_path(shards, 0), "PRAGMA journal_mode=WAL");
  // With only shard 0 present, adoption fails naming shard 1, and shard 0 still has application_id
  // 0, so nothing was stamped before every file was found.
  expect_error(open_or_create_shard(shards, 2, 0, test_layout(ShardLayoutState::Adopting)),
                      ErrorKind::DataCorruption,
                      "required shard 1 is missing at " + path_text(shard_file_path(shards, 1)));
  EXPECT_EQ(pragma_int(shard_file_path(shards, 0), "application_id"), 0);
}

TEST(OpenOrCreateShard, RollbackJournalFileIsSwitchedToWalOnlyWhenNew) {
  TempDir root;
  const auto shards = root / "shards";
  std::filesystem::create_directory(shards);
  run_sql(shard_file_path(shards, 0), "PRAGMA journal_mode=DELETE; PRAGMA user_version=0");
  // Under Creating, an empty unstamped file in delete journal mode is accepted.
  ASSERT_TRUE(open_or_create_shard(shards, 2, 0, test_layout(ShardLayoutState::Creating)).ok());

  TempDir adopting_root;
  const auto adopting = adopting_root / "shards";
  std::filesystem::create_directory(adopting);
  // Under Adopting, a delete-mode file that holds a table is refused with its journal mode named,
  // even though shard 1 is already WAL.
  run_sql(shard_file_path(adopting, 0), "PRAGMA journal_mode=DELETE; CREATE TABLE t(a)");
  run_sql(shard_file_path(adopting, 1), "PRAGMA journal_mode=WAL");
  expect_error(open_or_create_shard(adopting, 2, 0, test_layout(ShardLayoutState::Adopting)),
                      ErrorKind::FailedPrecondition,
                      "shard " + path_text(shard_file_path(adopting, 0)) + " uses journal mode delete, expected WAL");
}

// One classification case: the layout state to classify against, the SQL that prepares the file,
// and the expected error.
struct ClassifyCase {
  const char* label;
  ShardLayoutState layout_state;
  const char* setup_sql;
  ErrorKind kind;
  std::string message;
};

TEST(ClassifyShardFile, RefusesFilesThatDoNotFitTheLayout) {
  TempDir root;
  const auto path = root / "0002.sqlite";
  const std::string shown = path_text(path);
  // Every case classifies shard 2 against catalog generation 5, so user_version 6 is newer and a
  // precondition failure, while 4 is an older mismatch and counts as corruption.
  const ClassifyCase cases[] = {
      {"newer", ShardLayoutState::Ready, "PRAGMA application_id=1364611912; PRAGMA user_version=6",
       ErrorKind::FailedPrecondition, "shard 2 schema generation 6 is newer than the catalog generation 5"},
      {"older", ShardLayoutState::Ready, "PRAGMA application_id=1364611912; PRAGMA user_version=4",
       ErrorKind::DataCorruption, "shard 2 schema generation 4 does not match catalog generation 5"},
      {"version only", ShardLayoutState::Creating, "PRAGMA user_version=5", ErrorKind::FailedPrecondition,
       "shard 2 has foreign identity application_id=0x00000000, user_version=5"},
      {"negative id", ShardLayoutState::Creating, "PRAGMA application_id=-1", ErrorKind::FailedPrecondition,
       "shard 2 has foreign identity application_id=0xffffffffffffffff, user_version=0"},
      {"id one", ShardLayoutState::Creating, "PRAGMA application_id=1", ErrorKind::FailedPrecondition,
       "shard 2 has foreign identity application_id=0x00000001, user_version=0"},
      {"unstamped ready", ShardLayoutState::Ready, "PRAGMA journal_mode=WAL", ErrorKind::DataCorruption,
       "ready shard 2 is missing its Quorvel identity"},
      {"conflicting", ShardLayoutState::Creating, "CREATE TABLE QUORVEL_SHARD_METADATA(a)",
       ErrorKind::FailedPrecondition, "shard 2 has a conflicting quorvel_shard_metadata object"},
      {"user table", ShardLayoutState::Creating, "CREATE TABLE t(a)", ErrorKind::FailedPrecondition,
       "new shard " + shown + " is not an exact empty SQLite database"},
      // "sqliteX" only looks like SQLite's own prefix when "_" matches any character.
      {"sqliteX name", ShardLayoutState::Creating, "CREATE TABLE sqliteXdata(a)", ErrorKind::FailedPrecondition,
       "new shard " + shown + " is not an exact empty SQLite database"},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(path);
    run_sql(path, c.setup_sql);
    Result<SqliteConnection> connection = open_shard_connection(path);
    ASSERT_TRUE(connection.ok()) << connection.error().debug();
    expect_error(classify_shard_file(*connection, path, 2, 5, test_layout(c.layout_state)), c.kind,
                        c.message);
  }
}

TEST(ClassifyShardFile, EmptyUnstampedFileIsNew) {
  TempDir root;
  const auto path = root / "0000.sqlite";
  // Setting user_version to 0 leaves the file with no schema and no stamp, which classifies as New
  // under Creating.
  run_sql(path, "PRAGMA user_version=0");
  Result<SqliteConnection> connection = open_shard_connection(path);
  ASSERT_TRUE(connection.ok());
  Result<ShardFileState> state = classify_shard_file(*connection, path, 0, 0, test_layout(ShardLayoutState::Creating));
  ASSERT_TRUE(state.ok()) << state.error().debug();
  EXPECT_EQ(*state, ShardFileState::New);
}

TEST(ReadyShardConnection, RangeReadOnlyAndGenerationChecks) {
  TempDir root;
  const ShardLayout layout = test_layout(ShardLayoutState::Ready);
  // make_ready_shards creates two shards stamped at generation 3 for a Ready layout.
  const auto shards = make_ready_shards(root, 2, 3, layout);
  const auto path = shard_file_path(shards, 0);

  Result<SqliteConnection> connection = open_shard_connection(path);
  ASSERT_TRUE(connection.ok());
  // Index 64 is refused as Internal and a generation past the signed 32-bit maximum as
  // FailedPrecondition, while index 0 at generation 3 passes on the same connection.
  expect_error(configure_ready_shard_connection(*connection, path, 64, 3, layout), ErrorKind::Internal,
                      "shard 64 is outside the supported range");
  expect_error(configure_ready_shard_connection(*connection, path, 0, 0x80000000u, layout),
                      ErrorKind::FailedPrecondition, "catalog schema generation does not fit SQLite user_version");
  EXPECT_TRUE(configure_ready_shard_connection(*connection, path, 0, 3, layout).ok());

  // A connection opened with SQLITE_OPEN_READONLY makes require_writable_shard fail as ReadOnly.
  Result<SqliteConnection> read_only = SqliteConnection::open(path.native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(read_only.ok());
  expect_error(require_writable_shard(*read_only), ErrorKind::ReadOnly, "required shard opened read-only");

  // The shards are stamped at 3: opening at catalog 4 finds an older shard and is corruption,
  // while opening at 2 finds a newer one and is a precondition failure.
  expect_error(open_ready_shard(shard_file_path(shards, 1), 1, 4, layout), ErrorKind::DataCorruption,
                      "shard 1 schema generation does not match its catalog");
  expect_error(open_ready_shard(shard_file_path(shards, 1), 1, 2, layout), ErrorKind::FailedPrecondition,
                      "shard 1 was written by a newer schema generation");
}

TEST(SchemaObjectExistsNocase, FindsTablesAndViewsInAnyCase) {
  TempDir root;
  const auto path = root / "probe.sqlite";
  run_sql(path, "CREATE TABLE Orders(a); CREATE VIEW v AS SELECT 1; CREATE INDEX idx ON Orders(a)");
  SqliteConnection connection = test_support::open_plain_connection(path);
  // Tables and views match in any letter case, but an index is not found even under its exact
  // name.
  EXPECT_TRUE(*schema_object_exists_nocase(connection, "orders"));
  EXPECT_TRUE(*schema_object_exists_nocase(connection, "V"));
  EXPECT_FALSE(*schema_object_exists_nocase(connection, "idx"));
}

}  // namespace
}  // namespace quorvel
