// Opening a storage root end to end on temporary directories: a new root, the idempotent
// reopen, roots of every older manifest version with their unstamped shard files, the
// shared coordination of two handles, and the refusals with the marks they leave (or not).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <string_view>

#include "control/request_context.h"
#include "engine/open/storage_root_open.h"
#include "manifest/identities/semantic_checksum.h"
#include "manifest/open_fixture.h"
#include "storage/root_coordination.h"
#include "storage/schema_gate.h"
#include "storage/shard_files.h"
#include "storage/storage_root.h"
#include "support/eventually.h"

namespace quorvel::test_support {
namespace {

// Fixture that gives each test a fresh temporary directory with the root in its `db` subdirectory,
// which the open creates, so tests can check that a refused open left nothing behind.
class RootOpenTest : public ::testing::Test {
 protected:
  std::filesystem::path root_path() const { return temp_ / "db"; }
  std::filesystem::path manifest_path() const { return root_path() / "manifest.sqlite"; }
  std::filesystem::path shard_file(std::uint16_t index) const { return shard_file_path(root_path() / "shards", index); }

  Result<StorageRoot> open(std::uint16_t shard_count) {
    return open_storage_root(root_path().string(), shard_count);
  }

  // Throws with the error's debug text instead of asserting, because a gtest ASSERT cannot be used
  // in a function that returns a value.
  StorageRoot open_ok(std::uint16_t shard_count) {
    Result<StorageRoot> root = open(shard_count);
    if (!root.ok()) throw std::runtime_error(root.error().debug());
    return std::move(root).value();
  }

  // Runs `sql` on the manifest behind the system's back, then refreshes its checksum so
  // that only the change itself can be refused.
  void edit_manifest(std::string_view sql) {
    SqliteConnection plain = open_plain_connection(manifest_path());
    // BEGIN IMMEDIATE takes the write lock at once, so the edit and the checksum refresh commit
    // together; a failed refresh returns before COMMIT runs.
    exec_on(plain, "BEGIN IMMEDIATE");
    exec_on(plain, sql);
    Result<Digest> refreshed = refresh_manifest_checksum(plain);
    ASSERT_TRUE(is_ok(refreshed));
    exec_on(plain, "COMMIT");
  }

  // Each read opens its own plain connection for the length of the call only.
  std::int64_t manifest_int(std::string_view sql) {
    SqliteConnection plain = open_plain_connection(manifest_path());
    return int_on(plain, sql);
  }

  // The dumps give comparable text of a file's logical contents, used to show that an open wrote
  // nothing.
  std::string manifest_dump() {
    SqliteConnection plain = open_plain_connection(manifest_path());
    return logical_dump(plain);
  }

  std::string shard_dump(int index) {
    SqliteConnection plain = open_plain_connection(shard_file(index));
    return logical_dump(plain);
  }

  TempDir temp_{"quorvel-open"};
};

TEST_F(RootOpenTest, ShardCountOutsideTheRangeTouchesNothing) {
  // 0 and 1 fall below the allowed range of shard counts and 65 falls above it.
  for (std::uint16_t count : {0, 1, 65}) {
    EXPECT_TRUE(fails_with(open(count), ErrorKind::InvalidArgument, "shard count must be between 2 and 64"));
  }
  // The count is checked before any filesystem work, so not even the root directory is created.
  EXPECT_FALSE(std::filesystem::exists(root_path()));
}

TEST_F(RootOpenTest, NewRootWithThreeShards) {
  StorageRoot root = open_ok(3);
  // The root path is stored in canonical form, which lets two spellings of one root reach the same
  // coordination (see the symbolic-link test).
  EXPECT_EQ(root.root_path, std::filesystem::canonical(root_path()));
  EXPECT_EQ(root.layout.layout_state, ShardLayoutState::Ready);
  EXPECT_EQ(root.catalog->routing_catalog.shard_count, 3);
  EXPECT_EQ(read_schema_generation(*root.catalog), 0u);
  EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::Open);

  SqliteConnection manifest = open_plain_connection(manifest_path());
  EXPECT_EQ(int_on(manifest, "PRAGMA application_id"), 1364610374);
  EXPECT_EQ(int_on(manifest, "PRAGMA user_version"), 12);
  EXPECT_EQ(int_on(manifest, "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  // Counts the manifest's own schema objects and leaves out SQLite's internal ones; ESCAPE makes
  // `_` a literal character instead of a LIKE wildcard.
  EXPECT_EQ(int_on(manifest, "SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"), 18);
  EXPECT_EQ(int_on(manifest, "SELECT layout_state FROM quorvel_shard_layout"), 3);
  EXPECT_EQ(int_on(manifest, "SELECT database_state FROM quorvel_integrity"), 2);
  // A new root holds a 32-byte committed digest and no target digest.
  EXPECT_EQ(int_on(manifest, "SELECT length(committed_schema_digest) FROM quorvel_integrity"), 32);
  EXPECT_EQ(int_on(manifest, "SELECT target_schema_digest IS NULL FROM quorvel_integrity"), 1);
  // The layout id in memory equals the one written to the manifest.
  EXPECT_TRUE(std::ranges::equal(blob_on(manifest, "SELECT layout_id FROM quorvel_shard_layout"),
                                 root.layout.layout_id));

  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    SqliteConnection shard = open_plain_connection(shard_file(index));
    EXPECT_EQ(int_on(shard, "PRAGMA application_id"), 1364611912);
    EXPECT_EQ(int_on(shard, "SELECT count(*) FROM sqlite_schema WHERE name = 'quorvel_shard_metadata'"), 1);
  }
  // Exactly three shard files exist, and index 3 is one past the last of them.
  EXPECT_FALSE(std::filesystem::exists(shard_file(3)));
}

TEST_F(RootOpenTest, ReopeningChangesNothing) {
  ShardLayout first_layout;
  { first_layout = open_ok(3).layout; }
  const std::string manifest_before = manifest_dump();
  // Shard 1 stands in for all the shard files; only its logical dump is compared.
  const std::string shard_before = shard_dump(1);

  StorageRoot again = open_ok(3);
  // The reopen reads back the same layout instead of making a new one.
  EXPECT_EQ(again.layout, first_layout);
  EXPECT_EQ(manifest_dump(), manifest_before);
  EXPECT_EQ(shard_dump(1), shard_before);
}

TEST_F(RootOpenTest, TwoHandlesOnOneRootShareTheGate) {
  StorageRoot first = open_ok(3);
  StorageRoot second = open_ok(3);
  // Coordination and its gate belong to the root, not the handle, so both handles get the same
  // pointer while each loads its own catalog.
  EXPECT_EQ(first.coordination, second.coordination);
  EXPECT_EQ(first.coordination->gate, second.coordination->gate);
  EXPECT_NE(first.catalog, second.catalog);

  Result<SchemaOperationGuard> admitted = admit_schema_operation(first.coordination->gate);
  ASSERT_TRUE(is_ok(admitted));
  // An admission through one handle shows on the other's gate because they are one object.
  EXPECT_EQ(second.coordination->gate->admitted(), 1u);
}

TEST_F(RootOpenTest, SecondOpenWaitsForTheOperationsOfTheFirstHandle) {
  StorageRoot first = open_ok(3);
  const std::shared_ptr<SchemaGate>& gate = first.coordination->gate;
  // Holds an admitted schema operation so that the second open has to wait at the gate.
  Result<SchemaOperationGuard> running = admit_schema_operation(gate);
  ASSERT_TRUE(is_ok(running));

  std::optional<Result<StorageRoot>> second;
  std::thread opener([&] { second.emplace(open(3)); });
  // Polls for up to 30 seconds until the opener has put the gate into Migrating, its state while
  // it waits for the admitted operation.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gate->state() != SchemaGateState::Migrating && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // While the gate is Migrating, new admissions fail with Busy instead of being queued.
  EXPECT_TRUE(fails_with(admit_schema_operation(gate), ErrorKind::Busy, "an application-schema migration is in progress"));
  // Releasing the operation lets the waiting open go on; the join would block forever without it.
  running->release();
  opener.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(is_ok(*second));
  // The open that completes puts the gate back to Open.
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
}

// A cancel ends the open's wait for the first handle's operation: the gate goes back to
// Open with that operation still admitted, and the root opens once it has ended.
TEST_F(RootOpenTest, CancelledOpenLeavesTheGateAsItFoundIt) {
  StorageRoot first = open_ok(3);
  const std::shared_ptr<SchemaGate>& gate = first.coordination->gate;
  Result<SchemaOperationGuard> running = admit_schema_operation(gate);
  ASSERT_TRUE(is_ok(running));

  // The watch carries a cancellation token for the open to observe while it waits at the gate.
  StorageOpenWatch watch;
  watch.cancel = new_cancellation_token();
  std::optional<Result<StorageRoot>> second;
  // The opener thread sets this after the open returns, so `eventually` can tell a cancelled open
  // from one that is still waiting.
  std::atomic<bool> returned{false};
  std::thread opener([&] {
    second.emplace(open_storage_root(root_path().string(), 3, watch));
    returned = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gate->state() != SchemaGateState::Migrating && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watch.cancel.cancel();
  // An open that misses the cancel waits for the admitted operation; ending that operation
  // lets it return, so the test fails here instead of hanging in the join.
  const bool ended_by_cancel = eventually([&] { return returned.load(); });
  if (!ended_by_cancel) running->release();
  opener.join();
  ASSERT_TRUE(ended_by_cancel) << "the open went on waiting for the admitted operation after its cancel";
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(fails_with(*second, ErrorKind::Cancelled,
                         "the request was cancelled before the operation completed"));
  // The gate is Open again but still counts the first handle's operation, so the cancel undid only
  // the open's own change to the gate.
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  EXPECT_EQ(gate->admitted(), 1u);
  running->release();
  // Once the operation is released, a plain open of the same root succeeds.
  EXPECT_TRUE(is_ok(open(3)));
}

// Beneath a suspended request admitted on the root (a signal handler's open), the open is
// refused before it takes the gate, which it would otherwise wait for forever on this
// thread; a root the request does not hold opens as usual.
TEST_F(RootOpenTest, OpenBeneathASuspendedAdmissionOnItsRootIsRefused) {
  StorageRoot first = open_ok(3);
  const std::shared_ptr<SchemaGate>& gate = first.coordination->gate;
  // A lifecycle and engine token made only for this request; no engine is opened.
  auto lifecycle = std::make_shared<Lifecycle>();
  const CancellationToken engine_token;
  Result<RequestContext> request =
      begin_engine_request(RequestSetup{lifecycle, engine_token, 10, 20, std::nullopt}, default_request_options());
  ASSERT_TRUE(is_ok(request));
  // This admission is taken while the request is running; it is what the later open would
  // otherwise wait for.
  Result<SchemaOperationGuard> admitted = admit_schema_operation(gate);
  ASSERT_TRUE(is_ok(admitted));

  // For this object's lifetime, the thread's running request counts as suspended beneath it, as
  // under a signal handler.
  SuspendRequestsOnThread handler;
  StorageOpenWatch watch;
  // Asks the open to take account of what is held beneath suspended requests on this thread.
  watch.held_beneath = HeldBeneath::on_this_thread();
  EXPECT_TRUE(fails_with(open_storage_root(root_path().string(), 3, watch), ErrorKind::FailedPrecondition,
                         kWouldWaitForSuspended));
  // The refusal leaves the gate as it was: Open, with only the held admission counted.
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  EXPECT_EQ(gate->admitted(), 1u);
  // The same watch lets a new two-shard root open, since the request holds nothing on it.
  EXPECT_TRUE(is_ok(open_storage_root((temp_ / "other").string(), 2, watch)));
}

TEST_F(RootOpenTest, RootReachedThroughASymbolicLinkSharesTheCoordination) {
  StorageRoot direct = open_ok(2);
  const std::filesystem::path link = temp_ / "link";
  // The link is a second spelling of the same root directory.
  std::filesystem::create_directory_symlink(root_path(), link);
  Result<StorageRoot> linked = open_storage_root(link.string(), 2);
  ASSERT_TRUE(is_ok(linked));
  // Both spellings resolve to one canonical path and so to one shared coordination.
  EXPECT_EQ(linked->root_path, direct.root_path);
  EXPECT_EQ(linked->coordination, direct.coordination);
}

TEST_F(RootOpenTest, AnotherShardCountIsRefusedAndTheGateStaysOpen) {
  StorageRoot live = open_ok(3);
  const std::string before = manifest_dump();
  // The shard count stored in the manifest wins, and the open refuses any other count instead of
  // reshaping the root.
  EXPECT_TRUE(fails_with(open(4), ErrorKind::FailedPrecondition,
                       "database was created with 3 shards, but 4 were requested"));
  // The failed open leaves the live handle's gate Open and still admitting operations.
  EXPECT_EQ(live.coordination->gate->state(), SchemaGateState::Open);
  EXPECT_TRUE(admit_schema_operation(live.coordination->gate).ok());
  EXPECT_EQ(manifest_dump(), before);
}

TEST_F(RootOpenTest, PathWithANulByteIsRefusedBeforeAnySystemCall) {
  // Builds a path with an embedded NUL byte; a C string of it would end at `.../a`, and the
  // absence of `a` afterwards shows that no system call was made with it.
  const std::string path = (temp_ / "a").string() + std::string(1, '\0') + "b";
  Result<StorageRoot> root = open_storage_root(path, 3);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "a"));
}

TEST_F(RootOpenTest, ShardsPathThatIsASymbolicLinkIsRefused) {
  std::filesystem::create_directories(temp_ / "elsewhere");
  std::filesystem::create_directories(root_path());
  std::filesystem::create_directory_symlink(temp_ / "elsewhere", root_path() / "shards");
  // The message names the canonical root path, so the expected text is built from the canonical
  // path too.
  const std::string shards = (std::filesystem::canonical(root_path()) / "shards").string();
  EXPECT_TRUE(fails_with(open(3), ErrorKind::FailedPrecondition, "shard path " + shards + " is not a real directory"));
}

TEST_F(RootOpenTest, MessagesShowBytesOfAPathThatAreNotUtf8AsReplacementCharacters) {
  const std::string shown_temp = std::filesystem::canonical(temp_.path()).string();
  // Under a regular file, the root cannot be created.
  { std::ofstream(temp_ / "file\xff"); }
  // The invalid byte appears in the message as U+FFFD, encoded as EF BF BD, and this message keeps
  // the path as given instead of making it canonical.
  EXPECT_TRUE(fails_with(open_storage_root((temp_ / "file\xff" / "db").string(), 3), ErrorKind::FailedPrecondition,
                         "failed to create " + temp_.path().string() + "/file\xEF\xBF\xBD/db"));
  // A later check names the canonical path.
  const std::filesystem::path root = temp_ / "root\xfe\xfe";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(temp_ / "elsewhere");
  std::filesystem::create_directory_symlink(temp_ / "elsewhere", root / "shards");
  // Each of the two invalid bytes becomes its own replacement character.
  EXPECT_TRUE(fails_with(open_storage_root(root.string(), 3), ErrorKind::FailedPrecondition,
                         "shard path " + shown_temp + "/root\xEF\xBF\xBD\xEF\xBF\xBD/shards is not a real directory"));
}

TEST_F(RootOpenTest, EmptyManifestBesideExistingShardsIsRefused) {
  // Only a shard file exists, so the manifest that the open makes beside it is empty.
  std::filesystem::create_directories(root_path() / "shards");
  { SqliteConnection shard = open_plain_connection(shard_file(0)); }
  EXPECT_TRUE(fails_with(open(2), ErrorKind::FailedPrecondition,
                       "cannot initialize an empty manifest beside an existing shard layout"));
  // The manifest file is left on disk but never initialised, so its user_version is still 0.
  EXPECT_EQ(manifest_int("PRAGMA user_version"), 0);
}

TEST_F(RootOpenTest, DegradedManifestIsRefusedAndStopsTheOtherHandles) {
  StorageRoot live = open_ok(3);
  // edit_manifest refreshes the checksum, so the open refuses the state value itself and not a
  // checksum mismatch.
  edit_manifest("UPDATE quorvel_integrity SET database_state = 4");
  EXPECT_TRUE(fails_with(open(3), ErrorKind::DataCorruption,
                       "database is persistently degraded and requires a complete known-good restore"));
  // A refused open marks the shared gate, so the handle that is still open refuses schema work
  // too.
  EXPECT_EQ(live.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_TRUE(fails_with(admit_schema_operation(live.coordination->gate), ErrorKind::DataCorruption,
                       "database integrity verification failed"));
}

TEST_F(RootOpenTest, DegradedManifestIsRefusedAtTheNextOpen) {
  { open_ok(3); }
  edit_manifest("UPDATE quorvel_integrity SET database_state = 4");
  EXPECT_TRUE(fails_with(open(3), ErrorKind::DataCorruption,
                       "database is persistently degraded and requires a complete known-good restore"));
}

TEST_F(RootOpenTest, ShardDamageFoundAtOpenIsRecordedAsDegraded) {
  { open_ok(3); }
  {
    SqliteConnection shard = open_plain_connection(shard_file(1));
    // Adds a table to one shard's schema without going through the engine.
    exec_on(shard, "CREATE TABLE intruder (id INTEGER PRIMARY KEY)");
  }
  EXPECT_TRUE(fails_with(open(3), ErrorKind::DataCorruption, "a shard application schema does not match the trusted checksum"));
  // The open writes the damage to the manifest before it fails, so the next open refuses the root
  // as persistently degraded.
  EXPECT_EQ(manifest_int("SELECT database_state FROM quorvel_integrity"), 4);
  EXPECT_TRUE(fails_with(open(3), ErrorKind::DataCorruption,
                       "database is persistently degraded and requires a complete known-good restore"));
}

// The open resumes an active journal; a target checksum that no shard can reach is damage.
TEST_F(RootOpenTest, ActiveMigrationWithAnUnreachableTargetChecksumIsRecordedAsDegraded) {
  StorageRoot live = open_ok(3);
  {
    SqliteConnection plain = open_plain_connection(manifest_path());
    exec_on(plain, "BEGIN IMMEDIATE");
    // Sets the target digest equal to the committed one, so no shard can match it once the
    // migration has been applied.
    exec_on(plain, "UPDATE quorvel_integrity SET database_state = 3, target_schema_digest = committed_schema_digest");
    insert_active_migration(plain, "CREATE TABLE t (id INTEGER PRIMARY KEY)", 3);
    ASSERT_TRUE(is_ok(refresh_manifest_checksum(plain)));
    exec_on(plain, "COMMIT");
  }
  EXPECT_TRUE(fails_with(open(3), ErrorKind::DataCorruption, "schema migration apply failed on shard 0"));
  EXPECT_EQ(live.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_EQ(manifest_int("SELECT database_state FROM quorvel_integrity"), 4);
  // Shard 0 keeps its earlier state, with user_version 0 and no table `t`, so the failed apply
  // left nothing on it.
  SqliteConnection shard = open_plain_connection(shard_file(0));
  EXPECT_EQ(int_on(shard, "PRAGMA user_version"), 0);
  EXPECT_EQ(int_on(shard, "SELECT count(*) FROM sqlite_schema WHERE name = 't'"), 0);
}

TEST_F(RootOpenTest, GateMarkedByAnotherHandleRefusesTheOpenAtOnce) {
  StorageRoot live = open_ok(3);
  // Marks the shared gate directly without touching the manifest; a new open on the same root sees
  // the mark and is refused at once.
  mark_integrity_failed(*live.coordination->gate);
  EXPECT_TRUE(fails_with(open(3), ErrorKind::DataCorruption, "database integrity verification failed"));
}

}  // namespace
}  // namespace quorvel::test_support
