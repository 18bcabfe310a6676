/*
 * Tests shard-key inference, which reads one statement of a normalized batch in a selected logical
 * database. It reports the target table, the table's key type, the key values the statement
 * confines the key column to, and a kind: OneKey, SeveralKeys, NoMatch, Unconstrained, NoTable or
 * GlobalTable. infer runs analysis and then infer_shard_keys. expect_inferred checks every
 * reported field, and expect_refused checks the error kind and exact message. The final test skips
 * the common-subset check so that forms the check would reject reach inference directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "planner/planner_fixture.h"
#include "planner/shard_key_inference.h"
#include "sql/parse_entry.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::planner_catalog;
using Kind = ShardKeyInferenceKind;

// Bounds of the signed 64-bit range; the literal tests probe these edges.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Short builders for expected keys, so case tables stay on one line.
ShardKeyValue I(std::int64_t value) { return ShardKeyValue::int64(value); }
ShardKeyValue T(std::string_view value) { return ShardKeyValue::text(value); }
ShardKeyValue B(std::string_view value) { return ShardKeyValue::blob(value); }

// Defaults to database 1 and the batch's first statement. Analysis errors are returned unchanged,
// so syntax failures never reach inference.
Result<ShardKeyInference> infer(const std::string& sql, const std::vector<SqlValue>& params = {},
                                std::int64_t database_id = 1, std::size_t statement_index = 0) {
  // A local copy of the fixed catalog, built on the first call only.
  static const ManifestCatalog catalog = planner_catalog();
  Result<sql::TranslatedBatch> translated = analyse_single_statement(sql, "one statement");
  if (!translated.ok()) return std::move(translated).error();
  return infer_shard_keys(catalog.logical, database_id, translated->batch, statement_index, params);
}

// Renders keys for failure output: integers in decimal, text and blob bytes in single quotes, each
// followed by a space. For example, {I(2), T("a")} becomes "2 'a' ".
std::string describe(const std::vector<ShardKeyValue>& keys) {
  std::string out;
  for (const ShardKeyValue& key : keys) {
    out += key.type == ShardKeyType::Int64 ? std::to_string(key.integer) : "'" + key.bytes + "'";
    out += " ";
  }
  return out;
}

// table defaults to accounts, so most cases omit it. NoTable cases must pass nullopt, and other
// kinds must name a table, because its key type is looked up below.
struct Inferred {
  std::string sql;
  std::vector<SqlValue> params;
  Kind kind;
  std::vector<ShardKeyValue> keys;
  std::optional<std::int64_t> table = test_support::kAccounts;
};

// The expected key type is not written in each case. It is read from the catalog entry whose id
// matches the case's table, and is None for NoTable and GlobalTable. For example, a tenants case
// expects Text.
void expect_inferred(const std::vector<Inferred>& cases) {
  static const ManifestCatalog catalog = planner_catalog();
  for (const Inferred& c : cases) {
    Result<ShardKeyInference> inference = infer(c.sql, c.params);
    // ASSERT ends the loop at the first failed inference, since the fields below cannot be read
    // from an error.
    ASSERT_TRUE(inference.ok()) << c.sql << "\n" << inference.error().debug();
    EXPECT_EQ(inference->kind, c.kind) << c.sql;
    EXPECT_EQ(inference->keys, c.keys) << c.sql << "\ngot " << describe(inference->keys);
    EXPECT_EQ(inference->table_id, c.table) << c.sql;
    ShardKeyType expected_type = ShardKeyType::None;
    // For these kinds the case's table is always set, so the dereference below is valid.
    if (c.kind != Kind::NoTable && c.kind != Kind::GlobalTable) {
      for (const TableCatalogEntry& table : catalog.logical.tables) {
        if (table.table_id == *c.table) expected_type = table.placement.shard_key_type;
      }
    }
    EXPECT_EQ(inference->key_type, expected_type) << c.sql;
  }
}

// Equality with a literal is the only form that confines the key. AND intersects the key sets of
// its sides and OR unions them. For example, (1 OR 2) AND (2 OR 3) leaves {2}, and 1 AND 2 leaves
// none, giving NoMatch. An OR side with no key condition widens the whole to Unconstrained, while
// an AND side with no key condition keeps the other side's keys.
TEST(ShardKeyInference, WhereShapes) {
  const std::string from = "SELECT * FROM accounts WHERE ";
  // A NULL comparison contributes no keys, so id = NULL OR id = 3 gives {3}, and NULL alone gives
  // NoMatch. Duplicate keys are dropped in first-seen order: 2, 1, 2 yields {2, 1}. IN, ranges,
  // NOT, IS NULL and column-to-column comparisons stay unconstrained.
  expect_inferred({
      {from + "id = 1 OR id = 2", {}, Kind::SeveralKeys, {I(1), I(2)}},
      {from + "(id = 1 OR id = 2) AND (id = 2 OR id = 3)", {}, Kind::OneKey, {I(2)}},
      {from + "id = 1 AND id = 2", {}, Kind::NoMatch, {}},
      {from + "id = 1 OR x = 5", {}, Kind::Unconstrained, {}},
      {from + "id = 1 AND x = 5", {}, Kind::OneKey, {I(1)}},
      {from + "x = 5 AND id = 1", {}, Kind::OneKey, {I(1)}},
      {from + "id = NULL OR id = 3", {}, Kind::OneKey, {I(3)}},
      {from + "id = 2 OR id = 1 OR id = 2", {}, Kind::SeveralKeys, {I(2), I(1)}},
      {from + "id IN (1, 2)", {}, Kind::Unconstrained, {}},
      // AND binds tighter than OR.
      {from + "id = 1 OR b = 'x' AND id = 3", {}, Kind::SeveralKeys, {I(1), I(3)}},
      {from + "(id = 1 OR b = 'x') AND id = 3", {}, Kind::OneKey, {I(3)}},
      {from + "(id = 1 OR id = 3) AND (b = 'x' OR c = 2)", {}, Kind::SeveralKeys, {I(1), I(3)}},
      {from + "5 = id", {}, Kind::OneKey, {I(5)}},
      {from + "(id) = (5)", {}, Kind::OneKey, {I(5)}},
      {from + "((id = 5))", {}, Kind::OneKey, {I(5)}},
      {from + "id == 7", {}, Kind::OneKey, {I(7)}},
      {from + "id = NULL", {}, Kind::NoMatch, {}},
      {from + "id = NULL OR id = NULL", {}, Kind::NoMatch, {}},
      {from + "id = id", {}, Kind::Unconstrained, {}},
      {from + "id = other", {}, Kind::Unconstrained, {}},
      {from + "id > 5", {}, Kind::Unconstrained, {}},
      {from + "id <> 5", {}, Kind::Unconstrained, {}},
      {from + "id BETWEEN 1 AND 2", {}, Kind::Unconstrained, {}},
      {from + "NOT id = 1", {}, Kind::Unconstrained, {}},
      {from + "id IS NULL", {}, Kind::Unconstrained, {}},
      {from + "(id = 1) = 1", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts", {}, Kind::Unconstrained, {}},
  });
}

// Unquoted names match case-insensitively, while quoted names must be exactly the catalog
// spelling, so "ID" and "Accounts" miss. The bracket form [Id] is not matched. Once the table has
// an alias, only the alias qualifies the key column, and a quoted alias "A" must also be
// referenced quoted.
TEST(ShardKeyInference, NamesOfTheKeyColumnAndTable) {
  expect_inferred({
      {"SELECT * FROM accounts WHERE ID = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM accounts WHERE \"id\" = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM accounts WHERE \"ID\" = 5", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts WHERE [Id] = 5", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts WHERE accounts.id = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM ACCOUNTS WHERE Accounts.ID = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM accounts WHERE \"accounts\".id = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM accounts WHERE \"Accounts\".id = 5", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts WHERE other.id = 5", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts AS a WHERE accounts.id = 5", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts AS a WHERE a.id = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM accounts a WHERE A.id = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM accounts AS \"A\" WHERE a.id = 5", {}, Kind::Unconstrained, {}},
      {"SELECT * FROM accounts AS \"A\" WHERE \"A\".id = 5", {}, Kind::OneKey, {I(5)}},
      {"SELECT * FROM \"accounts\" WHERE id = 5", {}, Kind::OneKey, {I(5)}},
      {"UPDATE accounts AS a SET v = 1 WHERE a.id = 4", {}, Kind::OneKey, {I(4)}},
  });
}

// Unary signs on integer literals are folded through parentheses, and leading zeros are ignored.
// The minimum value is reachable only as the negation of 9223372036854775808, written directly or
// parenthesised. A sign applied to text, a boolean, NULL or a parameter is not folded, and
// arithmetic is never evaluated; all of these leave the key unconstrained.
TEST(ShardKeyInference, IntegerLiterals) {
  const std::string from = "SELECT * FROM accounts WHERE id = ";
  expect_inferred({
      {from + "-(-(5))", {}, Kind::OneKey, {I(5)}},
      {from + "+-+7", {}, Kind::OneKey, {I(-7)}},
      {from + "- - 7", {}, Kind::OneKey, {I(7)}},
      {from + "007", {}, Kind::OneKey, {I(7)}},
      {from + "-0", {}, Kind::OneKey, {I(0)}},
      {from + "9223372036854775807", {}, Kind::OneKey, {I(kMax)}},
      {from + "-9223372036854775808", {}, Kind::OneKey, {I(kMin)}},
      {from + "-(9223372036854775808)", {}, Kind::OneKey, {I(kMin)}},
      {from + "-'5'", {}, Kind::Unconstrained, {}},
      {from + "-TRUE", {}, Kind::Unconstrained, {}},
      {from + "-NULL", {}, Kind::Unconstrained, {}},
      {from + "-?", {std::int64_t{5}}, Kind::Unconstrained, {}},
      {from + "1 + 1", {}, Kind::Unconstrained, {}},
      {from + "(1) - 1", {}, Kind::Unconstrained, {}},
  });
}

// Doubled quotes unescape, the empty string is a valid key, and text keys are case-sensitive, so
// 'a' and 'A' are two keys. A signed number against a text key is unconstrained here, while a bare
// 5 is a type mismatch in the refused literals test. Blob keys come from bound binary values, and
// two equal values collapse to one key.
TEST(ShardKeyInference, TextAndBlobKeys) {
  expect_inferred({
      {"SELECT * FROM tenants WHERE name = 'Abc'", {}, Kind::OneKey, {T("Abc")}, test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = ''", {}, Kind::OneKey, {T("")}, test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = 'it''s'", {}, Kind::OneKey, {T("it's")}, test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = 'a' OR name = 'A'", {}, Kind::SeveralKeys, {T("a"), T("A")},
       test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = -5", {}, Kind::Unconstrained, {}, test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = -'x'", {}, Kind::Unconstrained, {}, test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = NULL", {}, Kind::NoMatch, {}, test_support::kTenants},
      {"SELECT * FROM tenants WHERE name = ?", {SqlText{"é€"}}, Kind::OneKey, {T("é€")}, test_support::kTenants},
      {"SELECT * FROM files WHERE digest = ?", {SqlBinary{std::string("\0\xff", 2)}}, Kind::OneKey,
       {B(std::string("\0\xff", 2))}, test_support::kFiles},
      {"SELECT * FROM files WHERE digest = ? OR digest = ?", {SqlBinary{"ab"}, SqlBinary{"ab"}}, Kind::OneKey,
       {B("ab")}, test_support::kFiles},
      {"SELECT * FROM files WHERE digest = NULL", {}, Kind::NoMatch, {}, test_support::kFiles},
  });
}

// Unsigned values within the signed range are accepted. Keys follow their order of appearance in
// the SQL: ?2 OR ?1 binds 1, 2 and yields {2, 1}. In "? OR id = ?1" both placeholders refer to
// parameter 1, so one bound value gives one key. Placeholders outside the key comparison are
// counted but ignored, and placeholders on separate lines still resolve.
TEST(ShardKeyInference, BoundParameters) {
  const std::string from = "SELECT * FROM accounts WHERE id = ";
  expect_inferred({
      {from + "?", {std::int64_t{42}}, Kind::OneKey, {I(42)}},
      {from + "?", {kMin}, Kind::OneKey, {I(kMin)}},
      {from + "?", {std::uint64_t{7}}, Kind::OneKey, {I(7)}},
      {from + "?", {static_cast<std::uint64_t>(kMax)}, Kind::OneKey, {I(kMax)}},
      {from + "?", {SqlNull{}}, Kind::NoMatch, {}},
      {from + "(?)", {std::int64_t{3}}, Kind::OneKey, {I(3)}},
      {from + "?2 OR id = ?1", {std::int64_t{1}, std::int64_t{2}}, Kind::SeveralKeys, {I(2), I(1)}},
      {from + "? OR id = ?1", {std::int64_t{9}}, Kind::OneKey, {I(9)}},
      {"SELECT ? FROM accounts WHERE x = ? AND id = ?", {SqlText{"a"}, SqlText{"b"}, std::int64_t{4}}, Kind::OneKey,
       {I(4)}},
      {"SELECT * FROM accounts WHERE id = ?\n  OR id = ?", {std::int64_t{1}, std::int64_t{2}}, Kind::SeveralKeys,
       {I(1), I(2)}},
  });
}

// Tableless, schema and transaction statements report NoTable with no table id, even CREATE INDEX
// on accounts. Global and catalog placements both report GlobalTable, and a column named id on
// settings is not treated as a key.
TEST(ShardKeyInference, StatementsAndPlacements) {
  expect_inferred({
      {"SELECT 1", {}, Kind::NoTable, {}, std::nullopt},
      {"SELECT ?", {std::int64_t{1}}, Kind::NoTable, {}, std::nullopt},
      {"CREATE TABLE x (a INTEGER)", {}, Kind::NoTable, {}, std::nullopt},
      {"CREATE INDEX i ON accounts (id)", {}, Kind::NoTable, {}, std::nullopt},
      {"BEGIN", {}, Kind::NoTable, {}, std::nullopt},
      {"COMMIT", {}, Kind::NoTable, {}, std::nullopt},
      {"ROLLBACK", {}, Kind::NoTable, {}, std::nullopt},
      {"SELECT * FROM settings WHERE a = 'x'", {}, Kind::GlobalTable, {}, test_support::kSettings},
      {"INSERT INTO settings (a) VALUES (NULL)", {}, Kind::GlobalTable, {}, test_support::kSettings},
      {"UPDATE settings SET a = 1 WHERE id = 'x'", {}, Kind::GlobalTable, {}, test_support::kSettings},
      {"SELECT * FROM registry", {}, Kind::GlobalTable, {}, test_support::kRegistry},
      {"UPDATE accounts SET v = 1 WHERE id = 4", {}, Kind::OneKey, {I(4)}},
      {"UPDATE accounts SET v = 1", {}, Kind::Unconstrained, {}},
      {"DELETE FROM accounts WHERE id = 4 OR id = 5", {}, Kind::SeveralKeys, {I(4), I(5)}},
      {"DELETE FROM accounts", {}, Kind::Unconstrained, {}},
  });
}

// INSERT yields one key per row in row order, keeping duplicates, unlike WHERE. The kind follows
// the distinct count: 7, 7 is OneKey with two entries, and a bound 7 matches a literal 7. Any
// non-constant row key, a missing key column, or the quoted "ID" makes the whole statement
// unconstrained.
TEST(ShardKeyInference, InsertRows) {
  expect_inferred({
      {"INSERT INTO accounts (v, id) VALUES (1, 7)", {}, Kind::OneKey, {I(7)}},
      {"INSERT INTO accounts (v, id) VALUES (1, 7), (2, 7)", {}, Kind::OneKey, {I(7), I(7)}},
      {"INSERT INTO accounts (v, id) VALUES (1, 7), (2, 8)", {}, Kind::SeveralKeys, {I(7), I(8)}},
      {"INSERT INTO accounts (v, id) VALUES (1, 7), (2, 8), (3, 7)", {}, Kind::SeveralKeys, {I(7), I(8), I(7)}},
      {"INSERT INTO accounts (v, id) VALUES (1, 7), (2, ?)", {std::int64_t{7}}, Kind::OneKey, {I(7), I(7)}},
      {"INSERT INTO accounts (v, id) VALUES (1, 7), (2, 1 + 1)", {}, Kind::Unconstrained, {}},
      {"INSERT INTO accounts (v, id) VALUES (1, 1 + 1), (2, 7)", {}, Kind::Unconstrained, {}},
      {"INSERT INTO accounts (v) VALUES (1)", {}, Kind::Unconstrained, {}},
      {"INSERT INTO accounts (\"ID\", v) VALUES (1, 2)", {}, Kind::Unconstrained, {}},
      {"INSERT INTO accounts (ID, v) VALUES (-3, 2)", {}, Kind::OneKey, {I(-3)}},
      {"INSERT INTO tenants (name) VALUES ('b'), (?)", {SqlText{"b"}}, Kind::OneKey, {T("b"), T("b")},
       test_support::kTenants},
  });
}

struct Refused {
  std::string sql;
  std::vector<SqlValue> params;
  ErrorKind kind;
  std::string message;
};

// Messages report statement numbers counting from 1.
constexpr char kTypeMismatch[] = "statement 1 has a shard-key value incompatible with its catalog type";
constexpr char kOutOfRange[] = "statement 1 has a shard-key integer outside the signed 64-bit range";
constexpr char kNotNull[] = "statement 1 supplies NULL for its non-null shard key";
// The internal error raised whenever batch metadata and parsed SQL disagree.
constexpr char kInconsistent[] = "normalized SQL metadata is inconsistent during shard-key inference";

// EXPECT keeps going after a failed case, so every refusal in a list is checked.
void expect_refused(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) EXPECT_TRUE(fails_with(infer(c.sql, c.params), c.kind, c.message)) << c.sql;
}

// Lookup is by exact name in the selected database only. Quoted "ACCOUNTS" and "Settings" miss,
// archive belongs to database 2, and SQLite's own tables and the shard metadata table are not in
// the catalog.
TEST(ShardKeyInference, RefusedTables) {
  expect_refused({
      {"SELECT * FROM missing", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"SELECT * FROM \"ACCOUNTS\"", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"SELECT * FROM archive", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"SELECT * FROM sqlite_master", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"SELECT * FROM quorvel_shard_metadata", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"SELECT * FROM \"tabl\xc3\xa9\"", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"SELECT * FROM " + std::string(64, 'a'), {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"INSERT INTO missing (a) VALUES (1)", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"UPDATE missing SET a = 1", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
      {"DELETE FROM \"Settings\"", {}, ErrorKind::InvalidQuery, kAbsentTableMessage},
  });
}

// Reals, exponents, hex, quoted text and booleans are type mismatches for an integer key, and
// overflowing integers are out of range, including negating the minimum. When both sides of an OR
// carry errors, the case expects the mismatch from 1.0 on the left rather than the later
// out-of-range literal.
TEST(ShardKeyInference, RefusedLiterals) {
  const std::string from = "SELECT * FROM accounts WHERE id = ";
  expect_refused({
      {from + "1.5", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "1e3", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "-1.5", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "0x10", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "'abc'", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "'5'", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "TRUE", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {from + "9223372036854775808", {}, ErrorKind::NumericOutOfRange, kOutOfRange},
      {from + "-(-9223372036854775808)", {}, ErrorKind::NumericOutOfRange, kOutOfRange},
      {from + "-9223372036854775809", {}, ErrorKind::NumericOutOfRange, kOutOfRange},
      {from + "18446744073709551616", {}, ErrorKind::NumericOutOfRange, kOutOfRange},
      {from + "99999999999999999999999999", {}, ErrorKind::NumericOutOfRange, kOutOfRange},
      // Each side of AND and OR is examined, even after one that is unconstrained.
      {"SELECT * FROM accounts WHERE x = 1 OR id = 'bad'", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"SELECT * FROM accounts WHERE id = 1 AND id = 1.0", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"SELECT * FROM accounts WHERE id = 1.0 OR id = 9223372036854775808", {}, ErrorKind::TypeMismatch,
       kTypeMismatch},
      {"SELECT * FROM tenants WHERE name = 5", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"SELECT * FROM tenants WHERE name = FALSE", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"SELECT * FROM files WHERE digest = 'ab'", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"SELECT * FROM files WHERE digest = 1", {}, ErrorKind::TypeMismatch, kTypeMismatch},
  });
}

// Each case is one SELECT with a single placeholder on the named table's key; the value's type
// decides the outcome.
TEST(ShardKeyInference, RefusedBoundValues) {
  struct Case {
    std::string table_and_key;
    SqlValue value;
    ErrorKind kind;
    std::string message;
  };
  // Unsigned values at 2^63 and above overflow the signed key. Non-UTF-8 text is an encoding error
  // only for a text key; for integer and blob keys it is an ordinary type mismatch.
  const std::vector<Case> cases = {
      {"accounts WHERE id", std::uint64_t{1} << 63, ErrorKind::NumericOutOfRange, kOutOfRange},
      {"accounts WHERE id", std::numeric_limits<std::uint64_t>::max(), ErrorKind::NumericOutOfRange, kOutOfRange},
      {"accounts WHERE id", SqlText{"5"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"accounts WHERE id", SqlNonUtf8Text{"\xff"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"accounts WHERE id", SqlBinary{"5"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"accounts WHERE id", true, ErrorKind::TypeMismatch, kTypeMismatch},
      {"accounts WHERE id", 5.0, ErrorKind::TypeMismatch, kTypeMismatch},
      {"accounts WHERE id", SqlDecimal{"5"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"tenants WHERE name", std::int64_t{5}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"tenants WHERE name", std::uint64_t{5}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"tenants WHERE name", SqlNonUtf8Text{"\xff"}, ErrorKind::InvalidTextEncoding,
       "statement 1 binds non-UTF-8 text to its shard key"},
      {"tenants WHERE name", SqlBinary{"x"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"tenants WHERE name", false, ErrorKind::TypeMismatch, kTypeMismatch},
      {"tenants WHERE name", 1.5, ErrorKind::TypeMismatch, kTypeMismatch},
      {"tenants WHERE name", SqlDecimal{"1"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"files WHERE digest", SqlText{"x"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"files WHERE digest", SqlNonUtf8Text{"\xff"}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"files WHERE digest", std::int64_t{1}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"files WHERE digest", true, ErrorKind::TypeMismatch, kTypeMismatch},
  };
  for (const Case& c : cases) {
    const std::string sql = "SELECT * FROM " + c.table_and_key + " = ?";
    // The variant index identifies which alternative of SqlValue failed when a case breaks.
    EXPECT_TRUE(fails_with(infer(sql, {c.value}), c.kind, c.message)) << sql << " tag " << c.value.index();
  }
}

// In an INSERT a NULL key is a not-null violation, unlike a WHERE comparison where NULL just
// matches nothing. An earlier non-constant row does not stop later rows being checked, and between
// a bad row and a NULL row the earlier one's error is expected.
TEST(ShardKeyInference, RefusedInsertRows) {
  expect_refused({
      {"INSERT INTO accounts (id) VALUES (NULL)", {}, ErrorKind::NotNullViolation, kNotNull},
      {"INSERT INTO accounts (id) VALUES (?)", {SqlNull{}}, ErrorKind::NotNullViolation, kNotNull},
      {"INSERT INTO accounts (id) VALUES ((NULL))", {}, ErrorKind::NotNullViolation, kNotNull},
      {"INSERT INTO accounts (v, id) VALUES (1, 1 + 1), (2, NULL)", {}, ErrorKind::NotNullViolation, kNotNull},
      {"INSERT INTO accounts (v, id) VALUES (1, 1 + 1), (2, 'bad')", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"INSERT INTO accounts (v, id) VALUES (1, 'bad'), (2, NULL)", {}, ErrorKind::TypeMismatch, kTypeMismatch},
      {"INSERT INTO tenants (name) VALUES (NULL)", {}, ErrorKind::NotNullViolation, kNotNull},
  });
}

// The parameter count is checked before table lookup. A missing table using ?3 reports that 3
// values are needed, since the highest number sets the count, and BEGIN with one value is refused
// for needing 0.
TEST(ShardKeyInference, EntryChecksComeFirst) {
  expect_refused({
      {"BEGIN", {std::int64_t{1}}, ErrorKind::InvalidArgument,
       "statement 1 requires exactly 0 bound parameters for shard-key inference"},
      {"SELECT * FROM accounts WHERE id = ?", {}, ErrorKind::InvalidArgument,
       "statement 1 requires exactly 1 bound parameters for shard-key inference"},
      {"SELECT * FROM missing WHERE id = ?3", {std::int64_t{1}}, ErrorKind::InvalidArgument,
       "statement 1 requires exactly 3 bound parameters for shard-key inference"},
  });
  // Database 9 is not in the catalog, which only has 1 and 2.
  EXPECT_TRUE(fails_with(infer("COMMIT", {}, 9), ErrorKind::InvalidArgument,
                         "selected logical database does not exist"));
  // Index 1 in a one-statement batch is past the end.
  EXPECT_TRUE(fails_with(infer("SELECT 1", {}, 1, 1), ErrorKind::InvalidArgument,
                         "SQL statement index is outside the normalized batch"));
  // The second database's table is found when it is the selected one.
  Result<ShardKeyInference> archive = infer("SELECT * FROM archive WHERE id = 2", {}, 2);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(archive->table_id, test_support::kArchive);
}

// Forms the common subset excludes reach inference only through a batch that skipped the
// check; they are broken invariants, never guesses.
TEST(ShardKeyInference, ExcludedFormsAreInconsistencies) {
  static const ManifestCatalog catalog = planner_catalog();
  // Parses and normalizes with one empty placeholder list per statement, skipping
  // check_common_subset, so excluded forms reach inference.
  const auto unchecked = [](const std::string& sql) {
    sql::ParsedSqlBatch parsed = test_support::must(sql::parse_sql_batch(sql));
    const std::size_t count = parsed.statements().size();
    return test_support::must(sql::normalize_placeholders(sql::CheckedSqlBatch{std::move(parsed), std::vector<std::vector<sql::PlaceholderOccurrence>>(count)}));
  };
  // Joins, subqueries, compounds, VALUES, schema-qualified names, blob literals, DROP and INSERT
  // ... SELECT each must raise the internal inconsistency, never a guessed result.
  for (const char* sql : {"SELECT * FROM accounts, files", "SELECT * FROM accounts JOIN files",
                          "SELECT * FROM (SELECT 1)", "SELECT 1 UNION SELECT 2", "VALUES (1)",
                          "SELECT * FROM main.accounts", "SELECT * FROM accounts WHERE id = X'01'",
                          "DROP TABLE accounts", "INSERT INTO accounts (id) SELECT 1"}) {
    sql::NormalizedBatch batch = unchecked(sql);
    EXPECT_TRUE(fails_with(infer_shard_keys(catalog.logical, 1, batch, 0, {}), ErrorKind::Internal, kInconsistent))
        << sql;
  }
  // A placeholder that the metadata does not list.
  sql::NormalizedBatch batch = test_support::must(sql::normalize_placeholders(
      test_support::must(sql::check_common_subset(test_support::must(sql::parse_sql_batch("SELECT * FROM accounts WHERE id = ?"))))));
  // Moving the recorded column means no placeholder is found where the metadata says one is.
  batch.placeholder_metadata[0][0].start_column += 1;
  const std::vector<SqlValue> one = {std::int64_t{1}};
  EXPECT_TRUE(fails_with(infer_shard_keys(catalog.logical, 1, batch, 0, one), ErrorKind::Internal, kInconsistent));
  // Restores the position, then claims parameter 2 while only one value is bound.
  batch.placeholder_metadata[0][0].start_column -= 1;
  batch.placeholder_metadata[0][0].parameter_number = 2;
  EXPECT_TRUE(fails_with(infer_shard_keys(catalog.logical, 1, batch, 0, one), ErrorKind::Internal, kInconsistent));
  // With the per-statement parameter counts cleared, the batch no longer describes statement 0.
  batch.statement_parameters.clear();
  EXPECT_TRUE(fails_with(infer_shard_keys(catalog.logical, 1, batch, 0, one), ErrorKind::Internal, kInconsistent));
}

}  // namespace
}  // namespace quorvel
