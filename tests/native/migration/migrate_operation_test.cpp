// The migrate operation end to end through the embedding facade: journal, generations,
// integrity state and shard stamps after a migration, repetition, refusals that leave
// everything untouched, and the gate around a running migration.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "migration_fixture.h"
#include "storage/authorizer.h"
#include "storage/root_coordination.h"
#include "support/eventually.h"

namespace quorvel::test_support {
namespace {

// The first migration in most tests; repeating it must reconcile against the shards without adding
// a journal row.
constexpr char kCreateT[] = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
// The recursive CTE has no stop condition, so a query running it stays admitted until its request
// deadline ends it.
constexpr char kEndlessQuery[] =
    "WITH RECURSIVE counter(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM counter) SELECT max(n) FROM counter";

using MigrationEngine = MigrationFixture;

TEST_F(MigrationEngine, MigrationJournalsStampsAndPublishesTheNewGeneration) {
  DatabaseHandle database = open_engine();
  EmbeddedSession s = session(database);
  // Captured before any migration so the test can show the migration changed the committed digest.
  const Digest before = *integrity().committed_schema_digest;

  // migrate returns the shard indexes it reached, here both shards of the two-shard engine.
  EXPECT_EQ(must(migrate(s, kCreateT)), kTwoShards);
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}}));
  // One applied migration gives generation 1; after the index migration the reopened engine reads
  // 2.
  EXPECT_EQ(read_schema_generation(*database.engine->storage->catalog), 1u);
  const IntegrityMetadata after = integrity();
  EXPECT_EQ(after.database_state, DatabaseIntegrityState::Ready);
  EXPECT_NE(*after.committed_schema_digest, before);
  // A completed migration leaves no target digest behind, only the new committed one.
  EXPECT_FALSE(after.target_schema_digest.has_value());
  // The coordination's trusted fingerprint must equal the committed digest, or later checks would
  // disagree with the manifest.
  EXPECT_EQ(must(trusted_schema_fingerprint(*database.engine->storage->coordination)), *after.committed_schema_digest);
  for (std::uint16_t shard : {0, 1}) {
    // Each shard's user_version counts the migrations applied to it: 1 now, 2 after the index.
    EXPECT_EQ(user_version(shard), 1);
    EXPECT_TRUE(shard_has_table(shard, "t"));
  }

  // The same SQL again reconciles and adds nothing.
  EXPECT_EQ(must(migrate(s, kCreateT)), kTwoShards);
  // The repeated migration leaves the journal exactly as it was.
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}}));

  EXPECT_EQ(must(migrate(s, "CREATE INDEX t_v ON t (v)")), kTwoShards);
  EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}, {2, 2, 2}}));
  EXPECT_EQ(user_version(0), 2);
  EXPECT_EQ(user_version(1), 2);
  // A repeat of the older migration after a later one checks the shards and succeeds.
  EXPECT_EQ(must(migrate(s, kCreateT)), kTwoShards);

  // Rows written after the migration go to the session key's shard and read back from it.
  ExecuteOutcome inserted =
      must(execute(s, "INSERT INTO t VALUES (?, ?)", {SqlValue(std::int64_t{1}), SqlValue(SqlText{"a"})}));
  // The read is routed by the same session key as the insert, so it lands on the same shard and
  // finds the row.
  QueryOutcome read = must(query(s, "SELECT v FROM t WHERE id = ?", {SqlValue(std::int64_t{1})}));
  EXPECT_EQ(read.shard, inserted.shard);
  ASSERT_EQ(read.result.row_count(), 1u);
  // A second id 1 on the same shard trips the primary key.
  expect_error(execute(s, "INSERT INTO t VALUES (?, ?)", {SqlValue(std::int64_t{1}), SqlValue(SqlText{"b"})}),
               ErrorKind::UniqueViolation, "UNIQUE constraint failed: t.id");

  // A reopened database starts at the published generation.
  close_engine(database);
  DatabaseHandle reopened = open_engine();
  // Reopening restores the generation from the two journaled migrations, not from a count kept in
  // memory.
  EXPECT_EQ(read_schema_generation(*reopened.engine->storage->catalog), 2u);
  EmbeddedSession again = session(reopened);
  EXPECT_EQ(must(query(again, "SELECT v FROM t WHERE id = ?", {SqlValue(std::int64_t{1})})).result.row_count(), 1u);
}

TEST_F(MigrationEngine, FailedPreflightLeavesEveryShardAndTheManifestUntouched) {
  DatabaseHandle database = open_engine();
  EmbeddedSession s = session(database);
  must(migrate(s, kCreateT));
  // Only the key's shard holds the rows that the unique index trips over.
  must(execute(s, "INSERT INTO t VALUES (1, NULL), (2, NULL)"));
  struct Case {
    const char* sql;
    ErrorKind kind;
  };
  // Most cases begin with a valid CREATE TABLE u, so u being absent afterwards shows the whole
  // batch was undone, not just the failing statement. The cases cover a syntax error, a STRICT
  // type error, a unique index over an expression that is true for both inserted rows, a reserved
  // table name, ATTACH, and a deferred foreign key that only fails at commit.
  const Case cases[] = {
      {"CREATE TABLE u (x);\nCREATE TABLE", ErrorKind::InvalidQuery},
      {"CREATE TABLE u (x); CREATE TABLE w (x INTEGER) STRICT; INSERT INTO w VALUES ('text')", ErrorKind::TypeMismatch},
      {"CREATE TABLE u (x); CREATE UNIQUE INDEX t_one ON t (v IS NULL)", ErrorKind::UniqueViolation},
      {"CREATE TABLE quorvel_x (a)", ErrorKind::PermissionDenied},
      {"CREATE TABLE u (x); ATTACH ':memory:' AS other", ErrorKind::PermissionDenied},
      {"CREATE TABLE p (id INTEGER PRIMARY KEY);"
       "CREATE TABLE c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO c VALUES (7)",
       ErrorKind::ForeignKeyViolation},
  };
  // Compared whole after each case, so any field the failed migration touched would show up.
  const IntegrityMetadata before = integrity();
  for (const Case& c : cases) {
    Result<std::vector<ShardIndex>> failed = migrate(s, c.sql);
    ASSERT_FALSE(failed.ok()) << c.sql;
    // Comparing kind names makes a mismatch print readable names instead of enum numbers.
    EXPECT_EQ(error_kind_name(failed.error().kind()), error_kind_name(c.kind)) << c.sql;
    // rfind at position 0 equal to 0 means the diagnostic starts with the preflight prefix.
    EXPECT_EQ(failed.error().diagnostic().rfind("schema migration preflight failed on shard ", 0), 0u) << c.sql;
    EXPECT_EQ(journal(), (std::vector<JournalRow>{{1, 2, 2}})) << c.sql;
    EXPECT_EQ(integrity(), before);
    for (std::uint16_t shard : {0, 1}) {
      EXPECT_EQ(user_version(shard), 1);
      EXPECT_FALSE(shard_has_table(shard, "u"));
    }
    // The gate went back to Open: ordinary requests run.
    must(query(s, "SELECT 1"));
  }
}

// A shard changed behind the system's back is damage, found by the preflight of a new
// migration and by the checks of a repeated older one alike.
TEST_F(MigrationEngine, ATamperedShardDegradesTheDatabase) {
  // The first pass is a new migration and the second a repeat of kCreateT. Each builds its own
  // engine and files, and removes them at the end.
  for (const char* repeated : {"CREATE TABLE u (x)", kCreateT}) {
    SCOPED_TRACE(repeated);
    DatabaseHandle database = open_engine();
    EmbeddedSession s = session(database);
    must(migrate(s, kCreateT));
    must(migrate(s, "CREATE INDEX t_v ON t (v)"));
    {
      // Opened straight from the file, outside the engine; the inner scope closes this connection
      // before migrate runs.
      SqliteConnection shard = must(SqliteConnection::open(shard_file(1).string(), SQLITE_OPEN_READWRITE));
      must(shard.execute_batch("CREATE TABLE intruder (x)"));
    }
    const Result<std::vector<ShardIndex>> failed = migrate(s, repeated);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::DataCorruption) << failed.error().debug();
    // The damage leaves the gate in IntegrityFailed, so ordinary queries are refused below, unlike
    // a failed preflight.
    EXPECT_EQ(database.engine->storage->coordination->gate->state(), SchemaGateState::IntegrityFailed);
    EXPECT_EQ(integrity().database_state, DatabaseIntegrityState::Degraded);
    expect_error(query(s, "SELECT 1"), ErrorKind::DataCorruption, "database integrity verification failed");
    close_engine(database);
    // Clears the root so the next pass starts from an empty directory.
    std::filesystem::remove_all(root());
  }
}

// SQLite reports the column of DROP COLUMN in the database argument, and both RENAME and DROP
// COLUMN rewrite the temp schema table; neither is access to another database.
TEST_F(MigrationEngine, RenameAndDropColumnPassTheMigrationAuthorizer) {
  DatabaseHandle database = open_engine();
  EmbeddedSession s = session(database);
  must(migrate(s, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, w TEXT)"));
  must(migrate(s, "ALTER TABLE t RENAME TO t2"));
  must(migrate(s, "ALTER TABLE t2 RENAME COLUMN v TO v2"));
  must(migrate(s, "ALTER TABLE t2 DROP COLUMN w"));
  must(execute(s, "INSERT INTO t2 (id, v2) VALUES (1, 'a')"));
  // One journal row for each of the four migrations above.
  EXPECT_EQ(journal().size(), 4u);

  // Per the comment above, DROP COLUMN puts column "w" in the database argument. The authorizer
  // still allows it because "main" is the database being altered.
  const AuthorizerAction drop_column = authorizer_action(SQLITE_ALTER_TABLE, "main", "t2", "w", nullptr);
  EXPECT_EQ(migration_authorizer(drop_column), AuthorizerDecision::Allow);
  const AuthorizerAction temp_rewrite = authorizer_action(SQLITE_UPDATE, "sqlite_temp_master", "sql", "temp", nullptr);
  EXPECT_EQ(migration_authorizer(temp_rewrite), AuthorizerDecision::Allow);
  struct Denied {
    int code;
    const char* first;
    const char* second;
    const char* database;
  };
  // Each entry changes one thing from the allowed actions: another database, the temp database, a
  // read of temp, the temp-schema rewrite reported for another database, and an INSERT rather than
  // an UPDATE on sqlite_temp_master.
  const Denied denied[] = {
      {SQLITE_ALTER_TABLE, "other", "t2", nullptr},
      {SQLITE_ALTER_TABLE, "temp", "t2", "w"},
      {SQLITE_READ, "x", "a", "temp"},
      {SQLITE_UPDATE, "sqlite_temp_master", "sql", "other"},
      {SQLITE_INSERT, "sqlite_temp_master", nullptr, "temp"},
  };
  for (const Denied& d : denied) {
    EXPECT_EQ(migration_authorizer(authorizer_action(d.code, d.first, d.second, d.database, nullptr)),
              AuthorizerDecision::Deny)
        << d.code << " " << d.first;
  }
  // A valid ALTER followed by ATTACH fails the whole migration with PermissionDenied.
  const Result<std::vector<ShardIndex>> attached = migrate(s, "ALTER TABLE t2 ADD COLUMN z; ATTACH ':memory:' AS m");
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().kind(), ErrorKind::PermissionDenied);
}

// Empty SQL, a token cancelled in advance, a closed session, and a session from another engine are
// all refused. The journal stays empty, and ordinary requests still run afterwards.
TEST_F(MigrationEngine, RefusalsBeforeAnyFileIsTouched) {
  DatabaseHandle database = open_engine();
  EmbeddedSession s = session(database);
  expect_error(migrate(s, ""), ErrorKind::InvalidArgument, "schema migration SQL cannot be empty");
  CancellationToken token;
  token.cancel();
  expect_error(migrate(s, kCreateT, request_options_with_cancellation(default_request_options(), token)),
               ErrorKind::Cancelled, "the request was cancelled before the operation completed");
  EmbeddedSession closed = session(database, "c");
  session_close(closed.session);
  expect_error(migrate(closed, kCreateT), ErrorKind::FailedPrecondition, "the session is closed");

  // A second engine rooted in its own directory, kept in opened_ with the fixture's other handles.
  DatabaseHandle other_root_engine = [&] {
    const std::filesystem::path other = directory_ / "other";
    DatabaseHandle opened =
        must(open_database(runtime_, OpenOptions{other.string(), must(engine_config_new(1, 1)), 2}));
    opened_.push_back(opened);
    return opened;
  }();
  // This database's handle is paired with a session opened on the other engine.
  EmbeddedSession foreign{database, open_session(other_root_engine).session};
  expect_error(migrate(foreign, kCreateT), ErrorKind::FailedPrecondition, "the session belongs to a different engine");
  EXPECT_TRUE(journal().empty());
  must(query(s, "SELECT 1"));
}

TEST_F(MigrationEngine, AMigrationWaitsForAdmittedRequestsAndRefusesNewOnes) {
  DatabaseHandle database = open_engine();
  EmbeddedSession reader = session(database, "reader");
  EmbeddedSession writer = session(database, "writer");
  EmbeddedSession other = session(database, "other");

  // Admitted before the migration; it ends only at its deadline.
  auto long_query = std::async(std::launch::async, [&] {
    // Admitted before the migration starts, and held for up to 1500 ms by the endless query.
    return session_query(runtime_, reader, kEndlessQuery, {},
                         must(request_options_with_timeout(default_request_options(), Duration::from_millis(1500))));
  });
  // Waits until the gate counts the query as admitted; otherwise the migration could take the gate
  // first and the query would be refused as Busy.
  ASSERT_TRUE(eventually([&] { return database.engine->storage->coordination->gate->admitted() == 1; }));
  // Runs on its own thread because it blocks in Migrating until the admitted query ends.
  auto migration = std::async(std::launch::async, [&] { return migrate(writer, kCreateT); });
  ASSERT_TRUE(eventually(
      [&] { return database.engine->storage->coordination->gate->state() == SchemaGateState::Migrating; }));

  // New requests get Busy while the gate is Migrating; a second migration gets its own "already in
  // progress" message.
  expect_error(query(other, "SELECT 1"), ErrorKind::Busy, "an application-schema migration is in progress");
  expect_error(execute(other, "SELECT 1"), ErrorKind::Busy, "an application-schema migration is in progress");
  expect_error(migrate(other, "CREATE TABLE u (x)"), ErrorKind::Busy,
               "an application-schema migration is already in progress");

  // The long query ends only at its deadline, and only then can the waiting migration finish.
  expect_error(long_query.get(), ErrorKind::DeadlineExceeded, "the request deadline elapsed");
  EXPECT_EQ(must(migration.get()), kTwoShards);
  must(query(other, "SELECT count(*) FROM t"));
}

// The migration's 100 ms deadline elapses while it waits for the query that holds for up to 3000
// ms. The gate must then return to Open, with nothing journaled.
TEST_F(MigrationEngine, InterruptedQuiescenceWaitPutsTheGateBack) {
  DatabaseHandle database = open_engine();
  EmbeddedSession reader = session(database, "reader");
  EmbeddedSession writer = session(database, "writer");
  auto long_query = std::async(std::launch::async, [&] {
    return session_query(runtime_, reader, kEndlessQuery, {},
                         must(request_options_with_timeout(default_request_options(), Duration::from_millis(3000))));
  });
  ASSERT_TRUE(eventually([&] { return database.engine->storage->coordination->gate->admitted() == 1; }));
  expect_error(migrate(writer, kCreateT, must(request_options_with_timeout(default_request_options(),
                                                                           Duration::from_millis(100)))),
               ErrorKind::DeadlineExceeded, "the request deadline elapsed");
  // After the timed-out wait the gate is back to Open, not left in Migrating, so the writer's next
  // query runs.
  EXPECT_EQ(database.engine->storage->coordination->gate->state(), SchemaGateState::Open);
  must(query(writer, "SELECT 1"));
  expect_error(long_query.get(), ErrorKind::DeadlineExceeded, "the request deadline elapsed");
  EXPECT_TRUE(journal().empty());
}

}  // namespace
}  // namespace quorvel::test_support
