#include "sql/parse_entry.h"

#include <memory>
#include <string>
#include <vector>

#include "common/ascii_case.h"
#include "sql/parse_error.h"
#include "sql/tokenizer.h"

namespace quorvel::sql {

namespace {

bool is_interval_keyword(const Token& token, std::string_view sql) noexcept {
  return token.kind == TokenKind::Identifier && equals_ascii_nocase(token.text(sql), "INTERVAL");
}

// A run of INTERVAL keywords nests one level per keyword in other dialects' grammars;
// more than the recursion limit in a row is refused before parsing.
std::optional<ParseError> check_interval_run(std::span<const Token> tokens, std::string_view sql) {
  std::uint32_t run = 0;
  for (const Token& token : tokens) {
    if (!is_interval_keyword(token, sql)) {
      run = 0;
      continue;
    }
    if (++run > kParserRecursionLimit) {
      return ParseError(ParseErrorKind::RecursionLimit, token.start,
                        "more than " + std::to_string(kParserRecursionLimit) + " INTERVAL keywords in a row");
    }
  }
  return std::nullopt;
}

// What a parse is expected to take of its arena, so its first block fits the tree closely:
// the copy of the text, then the trees, whose first nodes take some hundreds of bytes and
// which take about 30 bytes a token in long statements (reads, writes and DDL, placeholder
// rows, IN lists and operator chains alike). A tree that needs more grows the arena.
constexpr std::size_t kTreeBaseBytes = 1024;
constexpr std::size_t kTreeBytesPerToken = 32;

std::size_t expected_arena_bytes(std::size_t text_bytes, std::size_t tokens) noexcept {
  return text_bytes + kTreeBaseBytes + kTreeBytesPerToken * tokens;
}

EngineError map_parse_error(ParseError error) {
  const bool recursion = error.kind() == ParseErrorKind::RecursionLimit;
  std::string diagnostic = recursion ? "SQLite SQL exceeds the parser recursion limit of " +
                                           std::to_string(kParserRecursionLimit)
                                     : "SQL is not valid SQLite syntax";
  return EngineError(recursion ? ErrorKind::LimitExceeded : ErrorKind::InvalidQuery, std::move(diagnostic),
                     std::make_shared<ParseError>(std::move(error)));
}

}  // namespace

Result<ParsedSqlBatch> parse_sql_batch(std::string_view sql) {
  if (sql.size() > kMaxSqlTextBytes) {
    return EngineError::limit_exceeded("SQL text exceeds the " + std::to_string(kMaxSqlTextBytes) +
                                       "-byte parser limit");
  }
  if (sql.find('\0') != std::string_view::npos) {
    return EngineError::invalid_query("SQL text contains a NUL byte");
  }

  // Tokens are offsets and positions, the same in the batch's copy of the text.
  std::vector<Token> tokens;
  tokens.reserve(sql.size() / 2 + 2);
  if (const auto failure = tokenize(sql, tokens)) {
    return map_parse_error(ParseError(ParseErrorKind::UnrecognizedToken, failure->position, ""));
  }
  if (auto interval = check_interval_run(tokens, sql)) return map_parse_error(std::move(*interval));

  ParsedSqlBatch batch(expected_arena_bytes(sql.size(), tokens.size()));
  // The trees point into the batch's own copy of the text.
  batch.sql_ = batch.arena_.copy_text(sql);
  const std::string_view text = batch.sql_;
  ParseOutcome outcome = parse_statements(text, tokens, batch.arena_);
  if (outcome.error) return map_parse_error(std::move(*outcome.error));
  if (outcome.statements.size() > kMaxStatementCount) {
    return EngineError::limit_exceeded("SQL text exceeds the " + std::to_string(kMaxStatementCount) +
                                       "-statement parser limit");
  }
  batch.statements_ = outcome.statements;
  return batch;
}

}  // namespace quorvel::sql
