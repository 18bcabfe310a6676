// The single door for SQL text: parse_sql_batch bounds the text, tokenizes and parses it
// as SQLite SQL, and returns the statements with their own copy of the text.
// A ParsedSqlBatch owns that copy and the arena of its trees; moving it keeps every
// pointer and view into them valid. Immutable after parsing; safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/arena.h"
#include "sql/ast.h"
#include "sql/parser.h"

namespace quorvel::sql {

inline constexpr std::size_t kMaxSqlTextBytes = 65536;
inline constexpr std::size_t kMaxStatementCount = 256;

class ParsedSqlBatch {
 public:
  ParsedSqlBatch(ParsedSqlBatch&&) noexcept = default;
  ParsedSqlBatch& operator=(ParsedSqlBatch&&) noexcept = default;

  // The input text, byte for byte.
  std::string_view sql() const noexcept { return sql_; }
  // The statement trees in source order (0 to 256).
  std::span<const Statement* const> statements() const noexcept { return statements_; }
  // The heap bytes it holds: its arena, which holds the text and the trees.
  std::size_t held_bytes() const noexcept { return arena_.reserved_bytes(); }

 private:
  friend Result<ParsedSqlBatch> parse_sql_batch(std::string_view sql);
  explicit ParsedSqlBatch(std::size_t arena_bytes) noexcept : arena_(arena_bytes) {}

  Arena arena_;
  std::string_view sql_;
  std::span<const Statement* const> statements_;
};

// Fails with LimitExceeded past 65536 bytes, 256 statements or the parser's recursion
// limit (also reached by a run of 33 INTERVAL keywords), with InvalidQuery for a NUL byte
// or text that is not SQLite SQL. Parse failures carry the ParseError as their source.
Result<ParsedSqlBatch> parse_sql_batch(std::string_view sql);

}  // namespace quorvel::sql
