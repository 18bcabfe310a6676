// The recursive-descent parser for the SQLite dialect: turns the tokenizer's tokens into
// statement trees in an Arena. Recursion is bounded: every nested query, expression and
// parenthesized FROM list opens one level, and more than kParserRecursionLimit open
// levels fail; operator chains are parsed in loops, so only nesting counts.
// Stateless between calls; one parse per call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sql/arena.h"
#include "sql/ast.h"
#include "sql/parse_error.h"
#include "sql/token.h"

namespace quorvel::sql {

inline constexpr std::uint32_t kParserRecursionLimit = 32;

struct ParseOutcome {
  std::span<const Statement* const> statements;  // empty on error
  std::optional<ParseError> error;
};

// Parses every statement of `tokens` (which end with a TokenKind::End token) taken from
// `sql`. Nodes go into `arena`; their text views point into `sql`, which must outlive them.
ParseOutcome parse_statements(std::string_view sql, std::span<const Token> tokens, Arena& arena);

}  // namespace quorvel::sql
