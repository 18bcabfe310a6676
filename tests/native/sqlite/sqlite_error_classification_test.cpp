/*
 * Tests for how SQLite failures become ErrorKind values through classify_sqlite_error and
 * classify_internal_sqlite_error, where the same failure can map to one kind for user SQL and
 * another for engine-issued SQL. Real failures are provoked on a fresh fixture database, while
 * synthetic result codes and SqliteAccessError conditions check the mapping and diagnostic text
 * directly. In every case the diagnostic is the same for both origins and only the kind changes.
 * The last tests cover the storage wrappers, which put a caller's message on a classified or I/O
 * error, keep it as the source, and either keep or narrow its kind.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "sqlite/sqlite_connection.h"
#include "support/plain_connection.h"

namespace quorvel {
namespace {

using test_support::open_plain_connection;
using K = ErrorKind;

// The SQL of one failing statement, run on a fresh fixture database, and what the failure
// must become for user SQL and for engine-issued SQL.
struct RealCase {
  const char* sql;
  // Expected SQLite code, extended where SQLite reports one.
  int code;
  // Expected kind when the statement has user origin.
  K user;
  // Expected kind when the statement has engine origin.
  K engine;
  // Expected diagnostic text, which is also the display text of the wrapped source.
  const char* diagnostic;
};

// Foreign keys are switched on so child rows must reference parent rows. The preloaded rows u.a =
// 1, p.k = 'k' and r.id = 1 make repeat inserts conflict, the trigger aborts every insert into g,
// and s is STRICT.
constexpr const char* kFixture =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE u(a UNIQUE, b TEXT NOT NULL DEFAULT 'x', c INTEGER CHECK (c > 0));"
    "CREATE TABLE p(k TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE r(id INTEGER PRIMARY KEY);"
    "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
    "CREATE TABLE child(pid INTEGER REFERENCES parent(id));"
    "CREATE TABLE s(a INTEGER) STRICT;"
    "CREATE TABLE g(a);"
    "CREATE TRIGGER g_guard BEFORE INSERT ON g BEGIN SELECT RAISE(ABORT, 'guarded'); END;"
    "INSERT INTO u(a, c) VALUES (1, 1); INSERT INTO p VALUES ('k'); INSERT INTO r VALUES (1);";

// Runs `sql` (prepare, then step to completion) with the given origin.
Status run(SqliteConnection& connection, const char* sql, SqlOrigin origin) {
  // QV_ASSIGN_OR_RETURN hands back any failure, so errors from both prepare and step reach the
  // caller.
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql, origin));
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, statement.step());
    // step returning false means the statement ran to completion without failing.
    if (!row) return ok_status();
  }
}

TEST(SqliteErrorClassification, RealFailuresOnAnInMemoryDatabase) {
  // Primary keys report as SQLITE_CONSTRAINT_PRIMARYKEY, both for a WITHOUT ROWID key and for an
  // INTEGER PRIMARY KEY, yet their message reads "UNIQUE constraint failed". A non-integer value
  // for r.id gives SQLITE_MISMATCH, which counts as DataCorruption for engine SQL. Offsets
  // reported for input errors are appended to the diagnostic along with the SQL.
  const RealCase cases[] = {
      {"INSERT INTO u(a, c) VALUES (1, 2)", SQLITE_CONSTRAINT_UNIQUE, K::UniqueViolation, K::Internal,
       "UNIQUE constraint failed: u.a"},
      {"INSERT INTO p VALUES ('k')", SQLITE_CONSTRAINT_PRIMARYKEY, K::UniqueViolation, K::Internal,
       "UNIQUE constraint failed: p.k"},
      {"INSERT INTO r VALUES (1)", SQLITE_CONSTRAINT_PRIMARYKEY, K::UniqueViolation, K::Internal,
       "UNIQUE constraint failed: r.id"},
      {"INSERT INTO u(a, b, c) VALUES (2, NULL, 1)", SQLITE_CONSTRAINT_NOTNULL, K::NotNullViolation, K::Internal,
       "NOT NULL constraint failed: u.b"},
      {"INSERT INTO u(a, c) VALUES (3, 0)", SQLITE_CONSTRAINT_CHECK, K::CheckViolation, K::Internal,
       "CHECK constraint failed: c > 0"},
      {"INSERT INTO child VALUES (42)", SQLITE_CONSTRAINT_FOREIGNKEY, K::ForeignKeyViolation, K::Internal,
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO g VALUES (1)", SQLITE_CONSTRAINT_TRIGGER, K::ConstraintViolation, K::Internal, "guarded"},
      {"INSERT INTO s VALUES ('x')", SQLITE_CONSTRAINT_DATATYPE, K::TypeMismatch, K::Internal,
       "cannot store TEXT value in INTEGER column s.a"},
      {"INSERT INTO r(id) VALUES ('x')", SQLITE_MISMATCH, K::TypeMismatch, K::DataCorruption, "datatype mismatch"},
      {"SELECT randomblob(2000)", SQLITE_TOOBIG, K::LimitExceeded, K::LimitExceeded, "string or blob too big"},
      {"SELEC 1", SQLITE_ERROR, K::InvalidQuery, K::Internal, "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
      // SQLite 3.40 reports no offset for a missing table: a plain result-code failure.
      {"SELECT * FROM missing", SQLITE_ERROR, K::InvalidQuery, K::Internal, "no such table: missing"},
      {"SELECT nope FROM u", SQLITE_ERROR, K::InvalidQuery, K::Internal,
       "no such column: nope in SELECT nope FROM u at offset 7"},
      {"SELECT abs(-9223372036854775807 - 1)", SQLITE_ERROR, K::InvalidQuery, K::Internal, "integer overflow"},
  };
  for (const RealCase& c : cases) {
    for (SqlOrigin origin : {SqlOrigin::User, SqlOrigin::Engine}) {
      // A new connection and fixture are built for each case and origin, so no failed statement
      // leaves state behind for the next.
      SqliteConnection connection = open_plain_connection(":memory:");
      ASSERT_TRUE(connection.execute_batch(kFixture).ok());
      // Lowering the length limit to 1000 bytes makes randomblob(2000) fail with SQLITE_TOOBIG.
      sqlite3_limit(connection.handle(), SQLITE_LIMIT_LENGTH, 1000);
      Status status = run(connection, c.sql, origin);
      ASSERT_FALSE(status.ok()) << c.sql;
      const EngineError& error = status.error();
      EXPECT_EQ(error.kind(), origin == SqlOrigin::User ? c.user : c.engine) << c.sql;
      EXPECT_EQ(error.diagnostic(), c.diagnostic) << c.sql;
      ASSERT_NE(sqlite_access_error(error), nullptr) << c.sql;
      EXPECT_EQ(sqlite_access_error(error)->code(), c.code) << c.sql;
      // The source of the classified error displays the same text as its diagnostic.
      EXPECT_EQ(error.source()->display(), c.diagnostic) << c.sql;
    }
  }
}

// Authorizer callback that denies every action, so any prepare fails with SQLITE_AUTH.
int deny_everything(void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }

TEST(SqliteErrorClassification, AuthorizerDenialIsPermissionDeniedForBothOrigins) {
  for (SqlOrigin origin : {SqlOrigin::User, SqlOrigin::Engine}) {
    SqliteConnection connection = open_plain_connection(":memory:");
    sqlite3_set_authorizer(connection.handle(), deny_everything, nullptr);
    Result<SqliteStatement> statement = connection.prepare("SELECT 1", origin);
    ASSERT_FALSE(statement.ok());
    // Authorization failure is PermissionDenied for either origin.
    EXPECT_EQ(statement.error().kind(), K::PermissionDenied);
    EXPECT_EQ(statement.error().diagnostic(), "not authorized");
  }
}

TEST(SqliteErrorClassification, LockedTableAndQueryOnlyDatabase) {
  SqliteConnection connection = open_plain_connection(":memory:");
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);").ok());
  Result<SqliteStatement> reading = connection.prepare("SELECT a FROM t");
  ASSERT_TRUE(reading.ok());
  // The reading statement sits on its first row, so a read of t is still in progress.
  ASSERT_TRUE(*reading->step());
  // Dropping a table during an active read fails as "table is locked", which classifies as Busy.
  Status drop = connection.execute_batch("DROP TABLE t", SqlOrigin::User);
  ASSERT_FALSE(drop.ok());
  EXPECT_EQ(drop.error().kind(), K::Busy);
  EXPECT_EQ(drop.error().diagnostic(), "database table is locked");
  // Releasing the statement ends the read, so the table can be written again.
  reading = SqliteStatement();

  // query_only makes every later write fail as a read-only database.
  ASSERT_TRUE(connection.execute_batch("PRAGMA query_only = 1").ok());
  Status write = connection.execute_batch("INSERT INTO t VALUES (3)", SqlOrigin::User);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().kind(), K::ReadOnly);
  EXPECT_EQ(write.error().diagnostic(), "attempt to write a readonly database");
}

TEST(SqliteErrorClassification, BindOutOfRangeIsARangeFailure) {
  SqliteConnection connection = open_plain_connection(":memory:");
  for (SqlOrigin origin : {SqlOrigin::User, SqlOrigin::Engine}) {
    Result<SqliteStatement> statement = connection.prepare("SELECT ?1", origin);
    ASSERT_TRUE(statement.ok());
    // Index 2 is past the only parameter, so SQLite reports SQLITE_RANGE: InvalidArgument for user
    // SQL, Internal for engine SQL.
    Status status = statement->bind(2, SqliteBinding(std::int64_t{1}));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), origin == SqlOrigin::User ? K::InvalidArgument : K::Internal);
    EXPECT_EQ(status.error().diagnostic(), "column index out of range");
  }
}

struct CodeCase {
  // Result code fed in, with the kind expected for user SQL and for engine-issued SQL.
  int code;
  K user;
  K engine;
};

TEST(SqliteErrorClassification, SyntheticExtendedCodes) {
  // A constraint subcode with no case of its own falls back to ConstraintViolation, as does
  // SQLITE_CONSTRAINT | (13 << 8), and an unknown code such as 200 gets the SQLITE_ERROR pair.
  // SQLITE_IOERR_NOMEM stays StorageUnavailable and does not become OutOfMemory.
  const CodeCase cases[] = {
      {SQLITE_ERROR, K::InvalidQuery, K::Internal},
      {SQLITE_INTERNAL, K::Internal, K::Internal},
      {SQLITE_PERM, K::PermissionDenied, K::PermissionDenied},
      {SQLITE_ABORT, K::Cancelled, K::Cancelled},
      {SQLITE_ABORT_ROLLBACK, K::Cancelled, K::Cancelled},
      {SQLITE_BUSY, K::Busy, K::Busy},
      {SQLITE_BUSY_SNAPSHOT, K::Busy, K::Busy},
      {SQLITE_LOCKED, K::Busy, K::Busy},
      {SQLITE_LOCKED_SHAREDCACHE, K::Busy, K::Busy},
      {SQLITE_LOCKED_VTAB, K::Busy, K::Busy},
      {SQLITE_NOMEM, K::OutOfMemory, K::OutOfMemory},
      {SQLITE_READONLY, K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_DBMOVED, K::ReadOnly, K::ReadOnly},
      {SQLITE_INTERRUPT, K::Cancelled, K::Cancelled},
      {SQLITE_IOERR, K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_NOMEM, K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CORRUPT, K::DataCorruption, K::DataCorruption},
      {SQLITE_CORRUPT_INDEX, K::DataCorruption, K::DataCorruption},
      {SQLITE_NOTFOUND, K::Internal, K::Internal},
      {SQLITE_FULL, K::StorageFull, K::StorageFull},
      {SQLITE_CANTOPEN, K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CANTOPEN_ISDIR, K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_PROTOCOL, K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_EMPTY, K::InvalidQuery, K::Internal},
      {SQLITE_SCHEMA, K::Busy, K::Busy},
      {SQLITE_TOOBIG, K::LimitExceeded, K::LimitExceeded},
      {SQLITE_CONSTRAINT, K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_CHECK, K::CheckViolation, K::Internal},
      {SQLITE_CONSTRAINT_COMMITHOOK, K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_FOREIGNKEY, K::ForeignKeyViolation, K::Internal},
      {SQLITE_CONSTRAINT_FUNCTION, K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_NOTNULL, K::NotNullViolation, K::Internal},
      {SQLITE_CONSTRAINT_PRIMARYKEY, K::UniqueViolation, K::Internal},
      {SQLITE_CONSTRAINT_TRIGGER, K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_UNIQUE, K::UniqueViolation, K::Internal},
      {SQLITE_CONSTRAINT_VTAB, K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_ROWID, K::UniqueViolation, K::Internal},
      {SQLITE_CONSTRAINT_PINNED, K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_DATATYPE, K::TypeMismatch, K::Internal},
      {SQLITE_CONSTRAINT | (13 << 8), K::ConstraintViolation, K::Internal},
      {SQLITE_MISMATCH, K::TypeMismatch, K::DataCorruption},
      {SQLITE_MISUSE, K::Internal, K::Internal},
      {SQLITE_NOLFS, K::Unsupported, K::Unsupported},
      {SQLITE_AUTH, K::PermissionDenied, K::PermissionDenied},
      {SQLITE_FORMAT, K::InvalidQuery, K::Internal},
      {SQLITE_RANGE, K::InvalidArgument, K::Internal},
      {SQLITE_NOTADB, K::DataCorruption, K::DataCorruption},
      {SQLITE_NOTICE, K::InvalidQuery, K::Internal},
      {SQLITE_WARNING_AUTOINDEX, K::InvalidQuery, K::Internal},
      {200, K::InvalidQuery, K::Internal},
  };
  for (const CodeCase& c : cases) {
    for (bool engine_issued : {false, true}) {
      // A bare result code with no message, classified once as user SQL and once as engine SQL.
      EngineError error = classify_sqlite_error(SqliteAccessError::result_code(c.code, std::nullopt), engine_issued);
      EXPECT_EQ(error.kind(), engine_issued ? c.engine : c.user) << c.code;
      // When there is no message, the diagnostic is "Error code N: " followed by sqlite3_errstr of
      // the code.
      EXPECT_EQ(error.diagnostic(), "Error code " + std::to_string(c.code) + ": " + sqlite3_errstr(c.code)) << c.code;
    }
  }
  // SQLITE_IOERR_NOMEM is 10 + (12 << 8) = 3082, and sqlite3_errstr gives it the text of its
  // primary code, disk I/O error.
  EXPECT_EQ(classify_internal_sqlite_error(SqliteAccessError::result_code(SQLITE_IOERR_NOMEM, std::nullopt))
                .diagnostic(),
            "Error code 3082: disk I/O error");
  // When a message is present, it becomes the diagnostic word for word.
  EXPECT_EQ(classify_internal_sqlite_error(SqliteAccessError::result_code(SQLITE_BUSY, "database is locked"))
                .diagnostic(),
            "database is locked");
}

struct ConditionCase {
  // The access condition under test.
  SqliteAccessError error;
  K user;
  K engine;
  // The diagnostic both classifiers are expected to produce.
  const char* display;
};

TEST(SqliteErrorClassification, AccessConditionsAndTheirTexts) {
  // {4, 1} is a one-byte bad sequence starting at byte 4, and {2, nullopt} is a sequence cut short
  // at byte 2, as the expected texts below show.
  const Utf8Error bad_sequence{4, 1};
  const Utf8Error cut_short{2, std::nullopt};
  // Conditions that take an optional index add "at index N" when they get one and give only the
  // bare message without it. For engine SQL, data problems such as conversion, range and encoding
  // failures become DataCorruption, while caller mistakes become Internal.
  const ConditionCase cases[] = {
      {SqliteAccessError::input_error(SQLITE_ERROR, "near \"x\": syntax error", "x", 0), K::InvalidQuery, K::Internal,
       "near \"x\": syntax error in x at offset 0"},
      {SqliteAccessError::conversion_failed(3, StorageClass::Blob, "bad length"), K::TypeMismatch, K::DataCorruption,
       "Conversion error from type Blob at index: 3, bad length"},
      {SqliteAccessError::conversion_failed(std::nullopt, StorageClass::Blob, "bad length"), K::TypeMismatch,
       K::DataCorruption, "bad length"},
      {SqliteAccessError::integer_out_of_range(2, -5), K::NumericOutOfRange, K::DataCorruption,
       "Integer -5 out of range at index 2"},
      {SqliteAccessError::integer_out_of_range(std::nullopt, 70000), K::NumericOutOfRange, K::DataCorruption,
       "Integer 70000 out of range"},
      {SqliteAccessError::invalid_utf8(1, bad_sequence), K::InvalidTextEncoding, K::DataCorruption,
       "invalid utf-8 sequence of 1 bytes from index 4 at index 1"},
      {SqliteAccessError::invalid_utf8(std::nullopt, cut_short), K::InvalidTextEncoding, K::DataCorruption,
       "incomplete utf-8 byte sequence from index 2"},
      {SqliteAccessError::nul_in_data(7), K::InvalidQuery, K::Internal, "nul byte found in provided data at position: 7"},
      {SqliteAccessError::invalid_parameter_name(":k"), K::InvalidArgument, K::Internal, "Invalid parameter name: :k"},
      {SqliteAccessError::invalid_path("/x"), K::FailedPrecondition, K::FailedPrecondition, "Invalid path: /x"},
      {SqliteAccessError::execute_returned_rows(), K::InvalidQuery, K::Internal,
       "Execute returned results - did you mean to call query?"},
      {SqliteAccessError::no_rows(), K::Internal, K::Internal, "Query returned no rows"},
      {SqliteAccessError::more_than_one_row(), K::Internal, K::Internal, "Query returned more than one row"},
      {SqliteAccessError::invalid_column_index(9), K::Internal, K::Internal, "Invalid column index: 9"},
      {SqliteAccessError::invalid_column_name("zz"), K::Internal, K::Internal, "Invalid column name: zz"},
      {SqliteAccessError::invalid_column_type(0, "strict", StorageClass::Text), K::TypeMismatch, K::DataCorruption,
       "Invalid column type Text at index: 0, name: strict"},
      {SqliteAccessError::changed_rows(3), K::Internal, K::Internal, "Query changed 3 rows"},
      {SqliteAccessError::bind_conversion_failed("value too large"), K::InvalidArgument, K::Internal,
       "value too large"},
      {SqliteAccessError::not_read_only(), K::InvalidQuery, K::Internal, "Query is not read-only"},
      {SqliteAccessError::multiple_statements(), K::InvalidQuery, K::Internal, "Multiple statements provided"},
      {SqliteAccessError::wrong_parameter_count(1, 2), K::InvalidArgument, K::Internal,
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {SqliteAccessError::single_threaded(), K::Internal, K::Internal,
       "SQLite was compiled or configured for single-threaded use only"},
  };
  // classify_sqlite_error with false is the user reading, and classify_internal_sqlite_error is
  // the engine reading.
  for (const ConditionCase& c : cases) {
    EngineError user = classify_sqlite_error(c.error, false);
    EngineError engine = classify_internal_sqlite_error(c.error);
    EXPECT_EQ(user.kind(), c.user) << c.display;
    EXPECT_EQ(engine.kind(), c.engine) << c.display;
    EXPECT_EQ(user.diagnostic(), c.display);
    EXPECT_EQ(engine.diagnostic(), c.display);
  }
}

TEST(SqliteErrorClassification, RealAccessConditionsFollowTheOrigin) {
  SqliteConnection connection = open_plain_connection(":memory:");
  struct Case {
    const char* sql;
    K user;
    K engine;
    const char* display;
  };
  // Each row is read as an integer at column 0.
  const Case cases[] = {
      {"SELECT 'text'", K::TypeMismatch, K::DataCorruption, "Invalid column type Text at index: 0, name: 'text'"},
      {"SELECT CAST(x'ff' AS TEXT) AS t", K::TypeMismatch, K::DataCorruption,
       "Invalid column type Text at index: 0, name: t"},
  };
  for (const Case& c : cases) {
    for (SqlOrigin origin : {SqlOrigin::User, SqlOrigin::Engine}) {
      Result<SqliteStatement> statement = connection.prepare(c.sql, origin);
      ASSERT_TRUE(statement.ok());
      ASSERT_TRUE(*statement->step());
      Result<std::int64_t> value = statement->read_int64(0);
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error().kind(), origin == SqlOrigin::User ? c.user : c.engine);
      EXPECT_EQ(value.error().diagnostic(), c.display);
    }
  }
  for (SqlOrigin origin : {SqlOrigin::User, SqlOrigin::Engine}) {
    // The expected text puts the bad one-byte sequence at byte 1 of the text in column 0.
    Result<SqliteStatement> statement = connection.prepare("SELECT CAST(x'41ff42' AS TEXT)", origin);
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(*statement->step());
    Result<std::string> text = statement->read_text(0);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), origin == SqlOrigin::User ? K::InvalidTextEncoding : K::DataCorruption);
    EXPECT_EQ(text.error().diagnostic(), "invalid utf-8 sequence of 1 bytes from index 1 at index 0");
    // The result has one column, so index 1 is an invalid column index.
    EXPECT_EQ(statement->read_int64(1).error().diagnostic(), "Invalid column index: 1");
  }
}

TEST(StorageErrors, IoErrorsKeepTheCallersMessage) {
  // storage_io_error keeps the caller's message as the diagnostic and the I/O error as the source;
  // ENOENT maps to StorageUnavailable.
  EngineError missing = storage_io_error("failed to inspect /r/x", io_error_from_errno(ENOENT));
  EXPECT_EQ(missing.kind(), K::StorageUnavailable);
  EXPECT_EQ(missing.diagnostic(), "failed to inspect /r/x");
  ASSERT_NE(missing.source(), nullptr);
  // EEXIST and an InvalidData category map to FailedPrecondition instead.
  EXPECT_EQ(storage_io_error("m", io_error_from_errno(EEXIST)).kind(), K::FailedPrecondition);
  EXPECT_EQ(storage_io_error("m", IoError{0, IoErrorCategory::InvalidData, "bad"}).kind(), K::FailedPrecondition);
}

TEST(StorageErrors, ShardReadErrorKeepsOnlyEnvironmentalKinds) {
  // shard_read_error puts its message in place of the diagnostic and keeps the classified error as
  // the source. A missing row is not environmental, so it becomes DataCorruption.
  EngineError no_row = shard_read_error(classify_internal_sqlite_error(SqliteAccessError::no_rows()),
                                        "failed to read shard identity");
  EXPECT_EQ(no_row.kind(), K::DataCorruption);
  EXPECT_EQ(no_row.diagnostic(), "failed to read shard identity");
  ASSERT_NE(no_row.source(), nullptr);
  EXPECT_EQ(no_row.source()->display(), "Query returned no rows");

  EngineError busy = shard_read_error(
      classify_internal_sqlite_error(SqliteAccessError::result_code(SQLITE_BUSY, "database is locked")), "m");
  // Busy is environmental, so it passes through unchanged.
  EXPECT_EQ(busy.kind(), K::Busy);

  // A failure met by user-origin SQL is judged as engine-issued: a constraint failure
  // is not environmental.
  EngineError unique = metadata_read_error(
      classify_sqlite_error(SqliteAccessError::result_code(SQLITE_CONSTRAINT_UNIQUE, std::nullopt), false), "m");
  EXPECT_EQ(unique.kind(), K::DataCorruption);
  // The source's debug text shows kind Internal, the engine reading of a unique violation.
  EXPECT_EQ(unique.source()->debug().find("kind: Internal") != std::string::npos, true);

  // These environmental codes keep the kind that the engine-issued classification gives them.
  for (int code : {SQLITE_PERM, SQLITE_READONLY, SQLITE_INTERRUPT, SQLITE_FULL, SQLITE_NOMEM, SQLITE_IOERR}) {
    EngineError kept = shard_read_error(classify_internal_sqlite_error(SqliteAccessError::result_code(code, {})), "m");
    EXPECT_EQ(kept.kind(), sqlite_error_kind(SqliteAccessError::result_code(code, {}), true)) << code;
  }
  // LimitExceeded, Unsupported and Internal kinds are not environmental and are narrowed to
  // DataCorruption.
  for (int code : {SQLITE_TOOBIG, SQLITE_NOLFS, SQLITE_ERROR, SQLITE_INTERNAL}) {
    EngineError narrowed =
        shard_read_error(classify_internal_sqlite_error(SqliteAccessError::result_code(code, {})), "m");
    EXPECT_EQ(narrowed.kind(), K::DataCorruption) << code;
  }
}

// SQLite reports an interrupt during preparation or a schema read as SQLITE_ERROR
// "interrupted"; a metadata read cut short that way must not look like damage.
TEST(StorageErrors, InterruptedSchemaReadIsAnInterruptionNotDamage) {
  // SQLITE_ERROR with the message "interrupted" is read as Cancelled, even though the wrapper
  // would otherwise narrow it to DataCorruption.
  EngineError read = shard_read_error(
      classify_internal_sqlite_error(SqliteAccessError::result_code(SQLITE_ERROR, "interrupted")),
      "failed to inspect shard metadata columns");
  EXPECT_EQ(read.kind(), K::Cancelled);
  // An input error carrying the same message is also Cancelled, offset or not.
  EngineError prepared = classify_internal_sqlite_error(
      SqliteAccessError::input_error(SQLITE_ERROR, "interrupted", "SELECT 1", 0));
  EXPECT_EQ(prepared.kind(), K::Cancelled);
  // Any other SQLITE_ERROR message stays Internal for engine SQL.
  EngineError other = classify_internal_sqlite_error(SqliteAccessError::result_code(SQLITE_ERROR, "no such table: x"));
  EXPECT_EQ(other.kind(), K::Internal);
}

TEST(StorageErrors, ErrorWithCauseKeepsTheWholeCause) {
  EngineError cause = EngineError::busy("inner");
  // The kind and message are chosen by the caller, and the cause is kept whole as the source, so
  // its debug text is unchanged.
  EngineError wrapped = storage_error_with_cause(K::StorageUnavailable, "outer", cause);
  EXPECT_EQ(wrapped.kind(), K::StorageUnavailable);
  EXPECT_EQ(wrapped.diagnostic(), "outer");
  EXPECT_EQ(wrapped.source()->debug(), cause.debug());
}

}  // namespace
}  // namespace quorvel
