#include "sqlite/schema_change_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sqlite/statement_execution.h"
#include "support/plain_connection.h"
#include "support/result_checks.h"
#include "support/scripted_schema_watch.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::is_ok;
using test_support::must;
using test_support::open_plain_connection;

const EngineError kRejection = EngineError::failed_precondition("the schema moved on");

// One WAL file seen by two connections: `watched_` under the watch, `other_` for the changes
// another process would make.
class SchemaChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watched_.emplace(open_plain_connection(path_));
    must(watched_->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
    other_.emplace(open_plain_connection(path_));
    watch_.attach(*watched_);
  }
  void TearDown() override {
    other_.reset();
    watched_.reset();
  }

  Result<std::int64_t> write(SqliteStatement& statement) { return watch_.execute_write(*watched_, statement); }
  Result<std::int64_t> write(std::string_view sql) {
    SqliteStatement statement = must(watched_->prepare(sql, SqlOrigin::User));
    return write(statement);
  }
  Result<ResultSet> read(std::string_view sql) { return run_read_query(*watched_, watch_, sql, {}, 100, 1 << 20); }
  std::int64_t rows_seen_by_other() {
    SqliteStatement count = must(other_->prepare("SELECT count(*) FROM t"));
    must(count.step());
    return count.column_int64(0);
  }

  test_support::TempDir dir_{"quorvel-schema-watch"};
  const std::filesystem::path path_ = dir_.path() / "watched.sqlite";
  test_support::ScriptedSchemaWatch watch_;
  std::optional<SqliteConnection> watched_;
  std::optional<SqliteConnection> other_;
};

// The data version moves with every commit; only another connection's commit, seen when the
// watched connection starts its next transaction, calls for a verification.
TEST_F(SchemaChangeWatchTest, VerifiesOnlyAfterAnotherConnectionCommitted) {
  EXPECT_TRUE(is_ok(watch_.check(*watched_)));
  EXPECT_EQ(watch_.verifications, 1);  // nothing verified yet
  EXPECT_TRUE(is_ok(write("INSERT INTO t (v) VALUES ('own')")));
  EXPECT_TRUE(is_ok(write("UPDATE t SET v = 'x' WHERE k = 99")));
  EXPECT_TRUE(is_ok(read("SELECT count(*) FROM t")));
  EXPECT_TRUE(is_ok(watch_.check(*watched_)));
  EXPECT_EQ(watch_.verifications, 1);

  must(other_->execute_batch("INSERT INTO t (v) VALUES ('other')"));
  Result<ResultSet> counted = read("SELECT count(*) FROM t");
  ASSERT_TRUE(is_ok(counted));
  EXPECT_EQ(counted->row(0)[0], SqlValue(std::int64_t{2}));
  EXPECT_EQ(watch_.verifications, 2);
  EXPECT_TRUE(is_ok(read("SELECT count(*) FROM t")));
  EXPECT_EQ(watch_.verifications, 2);

  // Met only when the write's transaction starts: its own commit cannot tell it apart, so
  // the next check verifies.
  must(other_->execute_batch("INSERT INTO t (v) VALUES ('other')"));
  EXPECT_TRUE(is_ok(write("INSERT INTO t (v) VALUES ('own')")));
  EXPECT_EQ(watch_.verifications, 2);
  EXPECT_TRUE(is_ok(watch_.check(*watched_)));
  EXPECT_EQ(watch_.verifications, 3);
  EXPECT_FALSE(watch_.rejected());
}

// Every way a read can meet a column renamed by another connection: a statement compiled
// before (re-prepared at its first step), a text that compiles only on the new schema (the
// prepare loads it), a text that compiles only on the old one (the re-prepare fails).
TEST_F(SchemaChangeWatchTest, ReadsOnARejectedSchemaReportTheRejection) {
  must(watched_->execute_batch("INSERT INTO t (v) VALUES ('a')"));
  ASSERT_TRUE(is_ok(read("SELECT * FROM t")));
  watch_.rejection = kRejection;
  must(other_->execute_batch("ALTER TABLE t RENAME COLUMN v TO w"));
  for (const char* sql : {"SELECT * FROM t", "SELECT w FROM t", "SELECT v FROM t", "SELECT nothing FROM t"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(fails_with(read(sql), kRejection.kind(), kRejection.diagnostic()));
    EXPECT_TRUE(watch_.rejected());
  }
}

TEST_F(SchemaChangeWatchTest, AnAcceptedRePrepareAtTheFirstStepIsReported) {
  SqliteStatement statement = must(watched_->prepare("SELECT * FROM t", SqlOrigin::User));
  EXPECT_EQ(statement.column_count(), 2);
  must(other_->execute_batch("ALTER TABLE t ADD COLUMN w"));
  Result<SchemaChangeWatch::FirstStep> first = watch_.first_read_step(*watched_, statement);
  ASSERT_TRUE(is_ok(first));
  EXPECT_FALSE(first->has_row);
  EXPECT_TRUE(first->reprepared);
  EXPECT_EQ(statement.column_count(), 3);
  must(statement.reset());
  first = watch_.first_read_step(*watched_, statement);
  ASSERT_TRUE(is_ok(first));
  EXPECT_FALSE(first->reprepared);
}

// A write compiled before another connection changed the schema passes the check (the
// watched connection has not looked since) and is re-prepared inside its step: the commit
// hook vetoes it, so nothing of it stays, and it runs once more only when the verification
// accepts. A second re-prepare, from a change made during that verification, gives up.
TEST_F(SchemaChangeWatchTest, AWriteRePreparedDuringItsStepIsVetoed) {
  struct Case {
    const char* name;
    bool reject;
    bool change_again;
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {"accepted", false, false, 1},
      {"changed again meanwhile", false, true, 0},
      {"rejected", true, false, 0},  // last: a rejection stays
  };
  int column = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(watched_->execute_batch("DELETE FROM t"));
    ASSERT_TRUE(is_ok(watch_.check(*watched_)));
    const int verified = watch_.verifications;
    SqliteStatement insert = must(watched_->prepare("INSERT INTO t (v) VALUES ('x')", SqlOrigin::User));
    must(other_->execute_batch("ALTER TABLE t ADD COLUMN c" + std::to_string(column++)));
    if (c.reject) watch_.rejection = kRejection;
    if (c.change_again) {
      watch_.during_verification = [&] {
        must(other_->execute_batch("ALTER TABLE t ADD COLUMN c" + std::to_string(column++)));
      };
    }
    Result<std::int64_t> written = write(insert);
    watch_.during_verification = nullptr;
    watch_.rejection.reset();
    if (c.reject) {
      EXPECT_TRUE(fails_with(written, kRejection.kind(), kRejection.diagnostic()));
    } else if (c.change_again) {
      EXPECT_TRUE(fails_with(written, ErrorKind::Busy, "database schema has changed"));
      EXPECT_EQ(watch_.verifications, verified + 2);
    } else {
      ASSERT_TRUE(is_ok(written));
      EXPECT_EQ(*written, 1);
      EXPECT_EQ(watch_.verifications, verified + 1);
    }
    EXPECT_EQ(rows_seen_by_other(), c.rows_after);
    EXPECT_EQ(watch_.rejected(), c.reject);
  }
}

// A text that compiles only on the new schema loads it inside the prepare, with no
// re-prepare to count: the check between prepare and step refuses it before it writes.
TEST_F(SchemaChangeWatchTest, AWriteCompiledAgainstANewSchemaIsRefusedBeforeItsStep) {
  ASSERT_TRUE(is_ok(watch_.check(*watched_)));
  watch_.rejection = kRejection;
  must(other_->execute_batch("ALTER TABLE t ADD COLUMN w"));
  for (const char* sql : {"INSERT INTO t (v, w) VALUES ('x', 1)", "INSERT INTO t (v, nothing) VALUES ('x', 1)"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(fails_with(execute_bound_statement(*watched_, watch_, sql, {}), kRejection.kind(),
                           kRejection.diagnostic()));
  }
  EXPECT_EQ(rows_seen_by_other(), 0);
}

}  // namespace
}  // namespace quorvel
