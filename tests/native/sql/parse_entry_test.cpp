/*
 * Tests parse_sql_batch at its edges. The first test checks the size, NUL-byte, statement-count
 * and recursion limits, and which error wins when several apply. The others check that a syntax
 * error keeps its ParseError as the source while the diagnostic carries no position, that the
 * batch keeps its own copy of the text and stays valid after the input is changed and the batch is
 * moved, and that held_bytes stays close to the text size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parse_entry.h"
#include "sql/parse_error.h"

namespace quorvel::sql {
namespace {

// "SELECT 1" padded with a comment to exactly `size` bytes.
std::string select_of_size(std::size_t size) {
  // The prefix is 11 bytes and the 'x' padding falls inside a line comment, so the text stays one
  // valid statement at any size of 11 or more.
  std::string sql = "SELECT 1 --";
  sql.resize(size, 'x');
  return sql;
}

std::string repeated(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ParseSqlBatch, LimitsAndTheirPrecedence) {
  struct Case {
    std::string name;
    std::string sql;
    ErrorKind kind;
    const char* diagnostic;  // null: accepted
  };
  // The three 65537-byte cases show the size check wins over a NUL byte and over invalid SQL; the
  // NUL cases show the NUL check wins over a syntax error.
  const std::string too_long = "SQL text exceeds the 65536-byte parser limit";
  const std::string nul = "SQL text contains a NUL byte";
  std::string long_with_nul = select_of_size(65537);
  // Byte 20 lies inside the comment padding.
  long_with_nul[20] = '\0';
  std::string invalid_long(65537, '(');
  // Empty statements between semicolons do not count toward the 256 limit. A run of 33 INTERVAL
  // keywords hits the recursion limit even with comments between them, while 32 keywords, a comma
  // that splits the run into 17 and 16, quoted "INTERVAL" names, or an earlier unrecognized token
  // give a plain syntax error instead.
  const std::vector<Case> cases = {
      {"exactly 65536 bytes", select_of_size(65536), ErrorKind::Internal, nullptr},
      {"65537 bytes", select_of_size(65537), ErrorKind::LimitExceeded, too_long.c_str()},
      {"65537 bytes with a NUL", long_with_nul, ErrorKind::LimitExceeded, too_long.c_str()},
      {"65537 bytes of invalid SQL", invalid_long, ErrorKind::LimitExceeded, too_long.c_str()},
      {"NUL first", std::string("\0SELECT 1", 9), ErrorKind::InvalidQuery, nul.c_str()},
      {"NUL last", std::string("SELECT 1\0", 9), ErrorKind::InvalidQuery, nul.c_str()},
      {"NUL in a string", std::string("SELECT 'a\0b'", 12), ErrorKind::InvalidQuery, nul.c_str()},
      {"NUL before a syntax error", std::string("SELEC\0T", 7), ErrorKind::InvalidQuery, nul.c_str()},
      {"256 statements", repeated("SELECT 1;", 256), ErrorKind::Internal, nullptr},
      {"256 statements and empty ones", repeated("SELECT 1;;", 256) + ";", ErrorKind::Internal, nullptr},
      {"257 statements", repeated("SELECT 1;", 257), ErrorKind::LimitExceeded,
       "SQL text exceeds the 256-statement parser limit"},
      {"32 INTERVAL keywords", "SELECT " + repeated("INTERVAL ", 32), ErrorKind::InvalidQuery,
       "SQL is not valid SQLite syntax"},
      {"33 INTERVAL keywords", "SELECT " + repeated("INTERVAL ", 33), ErrorKind::LimitExceeded,
       "SQLite SQL exceeds the parser recursion limit of 32"},
      {"33 INTERVAL keywords between comments", "SELECT " + repeated("interval /* c */ -- d\n", 33),
       ErrorKind::LimitExceeded, "SQLite SQL exceeds the parser recursion limit of 32"},
      {"33 INTERVAL keywords broken by a token", "SELECT " + repeated("INTERVAL ", 17) + ", " +
       repeated("INTERVAL ", 16), ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {"33 quoted INTERVAL names", "SELECT " + repeated("\"INTERVAL\" ", 33), ErrorKind::InvalidQuery,
       "SQL is not valid SQLite syntax"},
      {"unrecognized token before 33 INTERVAL", "SELECT ! " + repeated("INTERVAL ", 33), ErrorKind::InvalidQuery,
       "SQL is not valid SQLite syntax"},
      {"syntax error", "SELECT FROM", ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {"unrecognized token", "SELECT 'open", ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {"empty text", "", ErrorKind::Internal, nullptr},
  };
  for (const Case& c : cases) {
    Result<ParsedSqlBatch> batch = parse_sql_batch(c.sql);
    // For accepted cases the kind field is unused and only success is checked.
    if (!c.diagnostic) {
      EXPECT_TRUE(batch.ok()) << c.name << ": " << (batch.ok() ? "" : batch.error().debug());
      continue;
    }
    ASSERT_FALSE(batch.ok()) << c.name;
    EXPECT_EQ(batch.error().kind(), c.kind) << c.name;
    EXPECT_EQ(batch.error().diagnostic(), c.diagnostic) << c.name;
  }
}

TEST(ParseSqlBatch, SyntaxErrorsKeepTheParserErrorAsSource) {
  Result<ParsedSqlBatch> batch = parse_sql_batch("SELECT a\nFROM t WHERE )");
  ASSERT_FALSE(batch.ok());
  const auto* source = dynamic_cast<const ParseError*>(batch.error().source());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->kind(), ParseErrorKind::Syntax);
  EXPECT_EQ(source->position(), (SourcePosition{2, 14}));
  EXPECT_EQ(source->display(), "syntax error at line 2, column 14: expected an expression, found \")\"");
  // Only the source's display carries the position; the batch's diagnostic stays the fixed text.
  EXPECT_EQ(batch.error().diagnostic().find("line"), std::string::npos);
}

TEST(ParseSqlBatch, KeepsTheTextByteForByteAndOutlivesItsInput) {
  std::string text = "  select /* c */ 1 ;\n-- tail\n\t";
  Result<ParsedSqlBatch> batch = parse_sql_batch(text);
  ASSERT_TRUE(batch.ok());
  // The input is overwritten before the batch is moved, so the text read through moved.sql() must
  // be the batch's own copy.
  text.assign(text.size(), '#');
  ParsedSqlBatch moved = std::move(batch).value();
  EXPECT_EQ(moved.sql(), "  select /* c */ 1 ;\n-- tail\n\t");
  ASSERT_EQ(moved.statements().size(), 1u);
  const auto* select = moved.statements()[0]->as<SelectStatement>();
  const auto* literal = select->query->cores[0]->columns[0].expr->as<LiteralExpr>();
  ASSERT_NE(literal, nullptr);
  EXPECT_EQ(literal->value, "1");
  EXPECT_EQ(moved.statements()[0]->span.begin_offset, 2u);
  // Offsets are 0-based: the two leading spaces give begin 2, and "1" sits at byte 17, so end 18
  // is just past it, leaving out the trailing space and semicolon.
  EXPECT_EQ(moved.statements()[0]->span.end_offset, 18u);
}

// A parse's arena is sized from the text and its tokens, so it holds little more than the
// trees need: not whole blocks of several KiB for a short statement or a long plain text.
TEST(ParseSqlBatch, HoldsLittleMoreThanItsTextAndTrees) {
  struct Case {
    std::string sql;
    std::size_t most;
  };
  std::string spaced = "SELECT 1";
  // The padding adds 16 KiB of text but no tokens, so the allowance is the text size plus the same
  // 1536 bytes as "SELECT 1".
  spaced.resize(16 * 1024, ' ');
  const std::vector<Case> cases = {
      {"SELECT 1", 1536},
      {"SELECT v FROM accounts WHERE id = ?", 2048},
      {"INSERT INTO kv (id, v) VALUES (?, ?)", 2048},
      {spaced, spaced.size() + 1536},
  };
  for (const Case& c : cases) {
    Result<ParsedSqlBatch> batch = parse_sql_batch(c.sql);
    ASSERT_TRUE(batch.ok()) << c.sql;
    // More than the text size, since the batch holds its own copy of the text.
    EXPECT_GT(batch->held_bytes(), c.sql.size()) << c.sql;
    EXPECT_LE(batch->held_bytes(), c.most) << c.sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
