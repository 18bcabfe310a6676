/*
 * Tests for the SQLite wrapper: how connections open and how open failures are classified, how
 * statements bind, step and read columns, the one-statement rule for prepare, the statement cache,
 * forking while another thread is inside SQLite, and interrupts. Most tests open a private
 * in-memory connection through open_plain_connection, so no database is shared between tests.
 * Statements follow one order: prepare, bind, step, then read columns of the current row. Test
 * names and failure kinds show that statements default to engine origin unless SqlOrigin::User is
 * passed or set.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

#include "sqlite/sqlite_connection.h"
#include "support/plain_connection.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test_support::open_plain_connection;

TEST(SqliteConnection, OpensWithExtendedResultCodes) {
  // ":memory:" gives a database private to this connection, dropped when the connection is
  // destroyed.
  SqliteConnection connection = open_plain_connection(":memory:");
  ASSERT_NE(connection.handle(), nullptr);
  // A constraint failure reports its extended code, so extended codes are on.
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)").ok());
  // Column b is NOT NULL with no default, so leaving it out fails; only with extended codes on is
  // the code SQLITE_CONSTRAINT_NOTNULL rather than plain SQLITE_CONSTRAINT.
  Status status = connection.execute_batch("INSERT INTO t(a) VALUES (1)");
  ASSERT_FALSE(status.ok());
  ASSERT_NE(sqlite_access_error(status.error()), nullptr);
  EXPECT_EQ(sqlite_access_error(status.error())->code(), SQLITE_CONSTRAINT_NOTNULL);
  // The failed statement leaves no transaction open behind it.
  EXPECT_TRUE(connection.is_autocommit());
}

TEST(SqliteConnection, OpenFailuresAreClassified) {
  Result<SqliteConnection> missing =
      SqliteConnection::open("/nonexistent-dir/x.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(missing.error().diagnostic(), "unable to open database file");

  // A three-byte path with an embedded NUL is refused as FailedPrecondition; its diagnostic keeps
  // the NUL, so "Invalid path: " (14 chars) plus 3 bytes gives 17.
  Result<SqliteConnection> nul = SqliteConnection::open(std::string_view("a\0b", 3), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(nul.error().diagnostic(), std::string("Invalid path: a\0b", 17));
}

TEST(SqliteConnection, FileColonNamesArePlainFileNames) {
  const test_support::TempDir dir("quorvel-uri");
  // The working directory is switched so the relative name is created inside the temporary
  // directory, and it is switched back before the final expectation.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // As a URI this would be a private in-memory database and create no file.
    Result<SqliteConnection> connection =
        SqliteConnection::open("file:plain.sqlite?mode=memory", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection.ok()) << connection.error().debug();
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(a)").ok());
  }
  // Checking for the literal name proves that the whole string, query part included, became the
  // file name.
  const bool created = std::filesystem::exists("file:plain.sqlite?mode=memory");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(created);
}

TEST(SqliteStatement, BindsStepsAndReadsColumns) {
  SqliteConnection connection = open_plain_connection(":memory:");
  // Five parameters become columns 0 to 4, and column 5 is a NULL literal aliased n.
  Result<SqliteStatement> prepared =
      connection.prepare("SELECT ?1, ?2, ?3, ?4, ?5, NULL AS n");
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  SqliteStatement& statement = *prepared;
  const std::uint8_t blob[] = {0, 1, 2};
  // The bindings are, in order: an int64, a double, text with an embedded NUL (3 bytes), a
  // three-byte blob and an empty blob.
  ASSERT_TRUE(statement
                  .bind_all({SqliteBinding(std::int64_t{-7}), SqliteBinding(1.5),
                             SqliteBinding(SqliteTextRef{std::string_view("h\0i", 3)}),
                             SqliteBinding(SqliteBlobRef{blob}), SqliteBinding(SqliteBlobRef{})})
                  .ok());
  // step yields true while a row is available and false once the statement is done.
  Result<bool> row = statement.step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(*statement.read_int64(0), -7);
  EXPECT_EQ(statement.column_double(1), 1.5);
  // The embedded NUL survives, so text is read by its length, not as a C string.
  EXPECT_EQ(*statement.read_text(2), std::string("h\0i", 3));
  EXPECT_EQ(*statement.read_blob(3), std::vector<std::uint8_t>({0, 1, 2}));
  // An empty blob stays a blob, not NULL.
  EXPECT_EQ(statement.column_storage_class(4), StorageClass::Blob);
  // read_optional_text turns NULL into nullopt instead of an error.
  EXPECT_EQ(*statement.read_optional_text(5), std::nullopt);
  EXPECT_EQ(statement.column_name(5), "n");
  // A SELECT with no FROM gives one row, so the second step reports done.
  Result<bool> done = statement.step();
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
}

TEST(SqliteStatement, BindAllChecksTheCountBeforeBinding) {
  SqliteConnection connection = open_plain_connection(":memory:");
  Result<SqliteStatement> statement = connection.prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(statement.ok());
  // Two parameters are needed but one is given; under the default origin the count mismatch is
  // Internal.
  Status status = statement->bind_all({SqliteBinding(std::int64_t{1})});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(status.error().diagnostic(), "Wrong number of parameters passed to query. Got 1, needed 2");
  statement->set_origin(SqlOrigin::User);
  // Once the origin is User, the same count check on zero bindings reports InvalidArgument.
  EXPECT_EQ(statement->bind_all({}).error().kind(), ErrorKind::InvalidArgument);
}

TEST(SqliteStatement, ExecuteReportsChangesAndRefusesRows) {
  SqliteConnection connection = open_plain_connection(":memory:");
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);").ok());
  Result<SqliteStatement> update = connection.prepare("UPDATE t SET a = a + 1");
  ASSERT_TRUE(update.ok());
  // execute returns the number of changed rows: both rows of t are updated, giving 2.
  Result<std::int64_t> changed = update->execute();
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 2);

  Result<SqliteStatement> select = connection.prepare("SELECT a FROM t", SqlOrigin::User);
  ASSERT_TRUE(select.ok());
  // execute refuses a statement that yields rows.
  Result<std::int64_t> rows = select->execute();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(rows.error().diagnostic(), "Execute returned results - did you mean to call query?");
}

TEST(SqliteConnection, PrepareRefusesNulBytesAndSecondStatements) {
  SqliteConnection connection = open_plain_connection(":memory:");
  // The 19-byte text has its NUL right after "SELECT 1", at byte 8, which is the position
  // reported.
  Result<SqliteStatement> nul = connection.prepare(std::string_view("SELECT 1\0; SELECT 2", 19), SqlOrigin::User);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(nul.error().diagnostic(), "nul byte found in provided data at position: 8");

  // A second real statement is refused; under the default origin that is Internal.
  Result<SqliteStatement> two = connection.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(two.error().diagnostic(), "Multiple statements provided");

  // Trailing semicolons, whitespace and comments after the first statement, even an unterminated
  // block comment, do not count as a second statement.
  for (const char* sql : {"SELECT 1;", "SELECT 1; -- trailing", "SELECT 1 /* c */ ;  ;\n", "SELECT 1; /* open"}) {
    EXPECT_TRUE(connection.prepare(sql).ok()) << sql;
  }
  // Text holding no statement at all fails to prepare.
  EXPECT_FALSE(connection.prepare("  -- nothing").ok());
}

// Another thread keeps SQLite allocating (each allocation takes its memory-statistics lock)
// while this one forks: every child must still open a connection and write.
TEST(SqliteAcrossFork, AChildWorksWhileParentThreadsAreInsideSqlite) {
  // The parent keeps an open connection across every fork.
  SqliteConnection parent = open_plain_connection(":memory:");
  std::atomic<bool> stop = false;
  std::thread allocating([&stop] {
    while (!stop.load()) sqlite3_free(sqlite3_malloc(64));
  });
  bool every_child_worked = true;
  // The loop stops at the first child that fails.
  for (int round = 0; round < 50 && every_child_worked; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);  // a child stuck on a lock is ended, and counted as failed
      Result<SqliteConnection> opened = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE);
      // _exit ends the child without running the parent's exit handlers or test teardown; the exit
      // status carries the result.
      _exit(opened.ok() && opened->execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (1)").ok() ? 0 : 1);
    }
    int status = 0;
    // child > 0 rules out a failed fork, and a child killed by the alarm does not count as a
    // normal exit, so it fails.
    every_child_worked = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0;
  }
  // The allocating thread is stopped and joined only after the last round.
  stop = true;
  allocating.join();
  EXPECT_TRUE(every_child_worked);
}

TEST(StatementCache, ReusesStatementsAndEvictsLeastRecentlyUsed) {
  SqliteConnection connection = open_plain_connection(":memory:");
  // With capacity 2, a third distinct text pushes out the least recently used one.
  connection.set_statement_cache_capacity(2);
  sqlite3_stmt* first = nullptr;
  {
    Result<CachedStatement> a = connection.prepare_cached("SELECT ?1");
    ASSERT_TRUE(a.ok());
    // The raw handle is kept so the second borrow can be compared against it.
    first = (*a)->handle();
    ASSERT_TRUE((*a)->bind_all({SqliteBinding(std::int64_t{5})}).ok());
    ASSERT_TRUE((*a)->step().ok());
    // Borrowed statements are out of the cache: a second borrow prepares anew.
    Result<CachedStatement> twin = connection.prepare_cached("SELECT ?1");
    ASSERT_TRUE(twin.ok());
    EXPECT_NE((*twin)->handle(), first);
  }
  // Both borrowed statements go back at the end of the scope, but the same text is stored once,
  // giving a count of 1.
  EXPECT_EQ(connection.cached_statement_count(), 1u);  // one text is cached once
  {
    // The origin given at borrow time replaces the origin the cached statement had.
    Result<CachedStatement> again = connection.prepare_cached("SELECT ?1", SqlOrigin::User);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->origin(), SqlOrigin::User);
    // Returned statements come back reset with their bindings cleared.
    ASSERT_TRUE((*again)->step().ok());
    // The 5 bound earlier was cleared, so ?1 now reads as NULL.
    EXPECT_EQ((*again)->column_storage_class(0), StorageClass::Null);
  }
  // Trace: the cache holds "SELECT ?1"; "SELECT 2" is added when returned, giving two entries;
  // "SELECT 3" then evicts "SELECT ?1", the least recently used.
  ASSERT_TRUE(connection.prepare_cached("SELECT 2").ok());
  ASSERT_TRUE(connection.prepare_cached("SELECT 3").ok());
  EXPECT_EQ(connection.cached_statement_count(), 2u);
  // "SELECT ?1" was evicted, so it is prepared anew; borrowing it removes nothing, and the count
  // stays 2.
  Result<CachedStatement> evicted = connection.prepare_cached("SELECT ?1");
  ASSERT_TRUE(evicted.ok());
  EXPECT_EQ(connection.cached_statement_count(), 2u);
}

TEST(InterruptHandle, InterruptsARunningStatementAndIgnoresAClosedOne) {
  SqliteConnection connection = open_plain_connection(":memory:");
  // The handle is a shared_ptr, so it can outlive the connection it interrupts.
  std::shared_ptr<InterruptHandle> handle = connection.interrupt_handle();
  Result<SqliteStatement> endless = connection.prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_TRUE(endless.ok());
  // An interrupt that lands before the step starts is forgotten, so repeat it.
  std::atomic<bool> finished{false};
  std::thread interrupter([&handle, &finished] {
    while (!finished.load()) {
      handle->interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // This blocks until one of the repeated interrupts lands while the step is running.
  Result<bool> stepped = endless->step();
  finished.store(true);
  interrupter.join();
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(stepped.error().diagnostic(), "interrupted");
  // Assigning an empty statement finalizes it before the connection is closed.
  endless = SqliteStatement();
  { SqliteConnection closing = std::move(connection); }
  handle->interrupt();  // after close: a no-op, never a use of the freed handle
}

}  // namespace
}  // namespace quorvel
