/*
 * Tests normalize_placeholders, which rewrites each positional placeholder in a CheckedSqlBatch as
 * an explicit ?N, numbered per statement the way SQLite numbers them. It returns the rewritten
 * text, each statement's numbers and count, and span metadata. Every test first runs check_sql
 * through the local normalize helper, so check failures surface before any numbering. The later
 * tests cover refusals, the 32766 limit, metadata that no longer matches its text, and
 * translate_to_sqlite, which pairs the normalized text with the client's original.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/placeholder_normalizer.h"
#include "support/checked_sql.h"

namespace quorvel::sql {
namespace {

using test_support::check_sql;

// The check must run first because normalize_placeholders consumes the CheckedSqlBatch; a check
// error is returned as it is and numbering never starts.
Result<NormalizedBatch> normalize(const std::string& sql) {
  Result<CheckedSqlBatch> checked = check_sql(sql);
  if (!checked.ok()) return std::move(checked).error();
  return normalize_placeholders(std::move(checked).value());
}

// An anonymous ? takes one more than the highest number seen so far in its statement, so in SELECT
// ?, ?5, ? the last one becomes 6. The count is then 6, the highest number, not the three
// placeholders written. ?001 reads as 1, and numbering restarts at each statement. Text outside
// placeholders, including non-ASCII literals and CRLF line ends, is kept byte for byte.
TEST(NormalizePlaceholders, NumbersAsSqliteDoes) {
  struct Case {
    std::string sql;
    std::string normalized;
    std::vector<std::vector<std::uint64_t>> numbers;
    std::vector<std::uint64_t> counts;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?5, ?", "SELECT ?1, ?5, ?6", {{1, 5, 6}}, {6}},
      {"SELECT ?2 FROM t WHERE a = ?", "SELECT ?2 FROM t WHERE a = ?3", {{2, 3}}, {3}},
      {"SELECT ?1, ?1, ?001", "SELECT ?1, ?1, ?1", {{1, 1, 1}}, {1}},
      {"SELECT ?5", "SELECT ?5", {{5}}, {5}},
      {"SELECT ?; SELECT ?, ?", "SELECT ?1; SELECT ?1, ?2", {{1}, {1, 2}}, {1, 2}},
      {"SELECT 1", "SELECT 1", {{}}, {0}},
      {"SELECT a FROM t WHERE k = ?", "SELECT a FROM t WHERE k = ?1", {{1}}, {1}},
      {"SELECT 'é€', \"ü\" FROM t WHERE k = ?", "SELECT 'é€', \"ü\" FROM t WHERE k = ?1", {{1}}, {1}},
      {"SELECT a\r\nFROM t\r\nWHERE k = ? AND v = ?\r\n", "SELECT a\r\nFROM t\r\nWHERE k = ?1 AND v = ?2\r\n",
       {{1, 2}}, {2}},
      {"SELECT ?32766", "SELECT ?32766", {{32766}}, {32766}},
      {"SELECT ?32765, ?", "SELECT ?32765, ?32766", {{32765, 32766}}, {32766}},
  };
  for (const Case& c : cases) {
    Result<NormalizedBatch> batch = normalize(c.sql);
    ASSERT_TRUE(batch.ok()) << c.sql << "\n" << batch.error().debug();
    EXPECT_EQ(batch->normalized_sql, c.normalized) << c.sql;
    ASSERT_EQ(batch->statement_parameters.size(), c.numbers.size()) << c.sql;
    for (std::size_t s = 0; s < c.numbers.size(); ++s) {
      EXPECT_EQ(batch->statement_parameters[s].parameter_numbers, c.numbers[s]) << c.sql;
      EXPECT_EQ(batch->statement_parameters[s].parameter_count, c.counts[s]) << c.sql;
      // There is one metadata entry per occurrence, repeats included, so ?1, ?1, ?001 gives three
      // entries for a count of 1.
      EXPECT_EQ(batch->placeholder_metadata[s].size(), c.numbers[s].size()) << c.sql;
    }
  }
}

TEST(NormalizePlaceholders, MetadataIsInSourceOrderWithSpans) {
  Result<NormalizedBatch> batch = normalize("SELECT ?2 FROM t\nWHERE a = ? LIMIT ?");
  ASSERT_TRUE(batch.ok());
  const auto& entries = batch->placeholder_metadata[0];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].start_line, 1u);
  EXPECT_EQ(entries[0].start_column, 8u);
  EXPECT_EQ(entries[0].end_column, 10u);
  EXPECT_EQ(entries[0].parameter_number, 2u);
  EXPECT_EQ(entries[1].start_line, 2u);
  EXPECT_EQ(entries[1].start_column, 11u);
  EXPECT_EQ(entries[1].parameter_number, 3u);
  EXPECT_EQ(entries[2].parameter_number, 4u);
}

// Bad syntax gives InvalidQuery, named forms (even :1) give Unsupported, and numbers above 32766
// give LimitExceeded. A huge digit string counts as over the limit rather than as unparsable. An
// anonymous ? after ?32766 is over the limit because it would become 32767.
TEST(NormalizePlaceholders, RefusesNamedMalformedAndOversizedPlaceholders) {
  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string diagnostic;
  };
  const std::string invalid = " is not valid SQLite positional parameter syntax";
  const std::string named = " uses a named SQLite parameter; only positional parameters are supported";
  const std::string limit = " exceeds the normalized SQL parameter limit of 32766";
  const std::vector<Case> cases = {
      {"SELECT ?0", ErrorKind::InvalidQuery, "statement 1 placeholder 1" + invalid},
      {"SELECT ?00", ErrorKind::InvalidQuery, "statement 1 placeholder 1" + invalid},
      {"SELECT ?, ?1a", ErrorKind::InvalidQuery, "statement 1 placeholder 2" + invalid},
      {"SELECT ?abc", ErrorKind::InvalidQuery, "statement 1 placeholder 1" + invalid},
      {"SELECT #abc", ErrorKind::InvalidQuery, "statement 1 placeholder 1" + invalid},
      {"SELECT :name", ErrorKind::Unsupported, "statement 1 placeholder 1" + named},
      {"SELECT 1; SELECT ?, @p", ErrorKind::Unsupported, "statement 2 placeholder 2" + named},
      {"SELECT $v", ErrorKind::Unsupported, "statement 1 placeholder 1" + named},
      {"SELECT :1", ErrorKind::Unsupported, "statement 1 placeholder 1" + named},
      {"SELECT ?32767", ErrorKind::LimitExceeded, "statement 1 placeholder 1" + limit},
      {"SELECT ?99999999999999999999999", ErrorKind::LimitExceeded, "statement 1 placeholder 1" + limit},
      {"SELECT ?32766, ?", ErrorKind::LimitExceeded, "statement 1 placeholder 2" + limit},
      // Source order decides which placeholder is reported first, not check order.
      {"SELECT a FROM t WHERE a = :x LIMIT ?0", ErrorKind::Unsupported, "statement 1 placeholder 1" + named},
  };
  for (const Case& c : cases) {
    Result<NormalizedBatch> batch = normalize(c.sql);
    ASSERT_FALSE(batch.ok()) << c.sql;
    EXPECT_EQ(batch.error().kind(), c.kind) << c.sql;
    EXPECT_EQ(batch.error().diagnostic(), c.diagnostic) << c.sql;
  }
}

TEST(NormalizePlaceholders, AnonymousPlaceholdersStopAt32766) {
  const auto anonymous = [](int count) {
    std::string sql = "INSERT INTO t (a) VALUES (?)";
    for (int i = 1; i < count; ++i) sql += ",(?)";
    return sql;
  };
  // 32766 anonymous placeholders fit in 65536 bytes only as short VALUES rows.
  Result<NormalizedBatch> full = normalize(anonymous(16000));
  ASSERT_TRUE(full.ok()) << full.error().debug();
  // The 16000-row text is 28 + 15999 * 4 = 64024 bytes, under the 65536-byte parser limit.
  EXPECT_EQ(full->statement_parameters[0].parameter_count, 16000u);

  // After ?30000, the 2766 anonymous placeholders take 30001 through 32766, which is exactly the
  // limit. One more ? is placeholder 2768 in source order and would be 32767.
  std::string sql = "SELECT ?30000";
  for (int i = 0; i < 2766; ++i) sql += ",?";
  Result<NormalizedBatch> at_limit = normalize(sql);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().debug();
  EXPECT_EQ(at_limit->statement_parameters[0].parameter_count, 32766u);
  Result<NormalizedBatch> over = normalize(sql + ",?");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(over.error().diagnostic(), "statement 1 placeholder 2768 exceeds the normalized SQL parameter limit of 32766");
}

// The occurrence spans are checked against the retained text instead of being taken on trust.
// Every change corrupts a valid batch for SELECT ?, ? FROM t, where the placeholders are at
// columns 8 and 11. Each one must give the same Internal error, including an end_column of 8 that
// equals its start and leaves the span empty.
TEST(NormalizePlaceholders, MetadataThatDoesNotMatchTheTextIsAnInternalError) {
  const std::string mismatch = "placeholder metadata does not match the retained SQL text";
  const auto tampered = [&](auto change) {
    Result<CheckedSqlBatch> checked = check_sql("SELECT ?, ? FROM t");
    EXPECT_TRUE(checked.ok());
    CheckedSqlBatch batch = std::move(checked).value();
    change(batch);
    return normalize_placeholders(std::move(batch));
  };
  const std::vector<std::pair<const char*, std::function<void(CheckedSqlBatch&)>>> changes = {
      {"list count", [](CheckedSqlBatch& b) { b.placeholder_occurrences.emplace_back(); }},
      {"position past the text", [](CheckedSqlBatch& b) { b.placeholder_occurrences[0][1].start_line = 9; }},
      {"overlapping spans", [](CheckedSqlBatch& b) {
         // This gives the second ? the same 8..9 span as the first.
         b.placeholder_occurrences[0][1].start_column = 8;
         b.placeholder_occurrences[0][1].end_column = 9;
       }},
      {"text that is not there", [](CheckedSqlBatch& b) { b.placeholder_occurrences[0][0].text = "?"; 
                                                          b.placeholder_occurrences[0][0].start_column = 7; }},
      {"empty span", [](CheckedSqlBatch& b) { b.placeholder_occurrences[0][0].end_column = 8; }},
  };
  for (const auto& [name, change] : changes) {
    Result<NormalizedBatch> batch = tampered(change);
    ASSERT_FALSE(batch.ok()) << name;
    EXPECT_EQ(batch.error().kind(), ErrorKind::Internal) << name;
    EXPECT_EQ(batch.error().diagnostic(), mismatch) << name;
  }
}

// Comments, spacing, quoting and case pass through unchanged. Only placeholders change: anonymous
// ones gain numbers and numbered ones stay as written. sql() on the returned batch still gives the
// client's text.
TEST(TranslateToSqlite, RunsTheClientTextWithNumberedPlaceholders) {
  struct Case {
    std::string sql;
    std::string translated;
  };
  for (const Case& c : {
           Case{"select /* c */ \"A\"  FROM   [t] -- x\n WHERE Key = 'k'", "select /* c */ \"A\"  FROM   [t] -- x\n WHERE Key = 'k'"},
           Case{"SELECT * FROM t WHERE k = ? AND v = ?", "SELECT * FROM t WHERE k = ?1 AND v = ?2"},
           Case{"SELECT * FROM t WHERE k = ?2 AND v = ?1", "SELECT * FROM t WHERE k = ?2 AND v = ?1"},
           Case{"INSERT INTO t (a) VALUES (?);", "INSERT INTO t (a) VALUES (?1);"},
       }) {
    Result<NormalizedBatch> normalized = normalize(c.sql);
    ASSERT_TRUE(normalized.ok()) << c.sql;
    const TranslatedBatch translated = translate_to_sqlite(std::move(normalized).value());
    EXPECT_EQ(translated.sql, c.translated);
    EXPECT_EQ(translated.batch.sql(), c.sql);
    EXPECT_EQ(translated.batch.normalized_sql, c.translated);
  }
}

}  // namespace
}  // namespace quorvel::sql
