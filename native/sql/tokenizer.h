// The SQL tokenizer: splits SQLite SQL text into tokens that end exactly where SQLite's
// tokens end, dropping white space and comments. Stateless; one call per text.
// Departure from SQLite, on purpose: `?` takes the whole run of identifier characters
// after it, so `?1a` is one (invalid) parameter rather than `?1` followed by `a`.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sql/token.h"

namespace quorvel::sql {

// Where the text stopped being SQL: the unrecognized token's start.
struct TokenizeFailure {
  std::uint32_t offset = 0;
  SourcePosition position;
};

// Appends the tokens of `sql` to `tokens` (cleared first), then a TokenKind::End token.
// WINDOW, OVER and FILTER are keywords only where SQLite treats them so; elsewhere they
// are identifiers. The text must be shorter than 4 GiB.
std::optional<TokenizeFailure> tokenize(std::string_view sql, std::vector<Token>& tokens);

}  // namespace quorvel::sql
