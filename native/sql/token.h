// One token of SQL text: its kind, keyword, byte range and source positions.
// Tokens are plain values produced by the tokenizer into one vector per parse; their text
// is a view into the SQL text, which the caller keeps alive.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/keyword.h"
#include "sql/source_position.h"

namespace quorvel::sql {

enum class TokenKind : std::uint8_t {
  Identifier,      // a bare word that is not a keyword, or "x", `x`, [x]
  Keyword,         // see Token::keyword
  String,          // 'text'
  Integer,         // 12, 0x1F
  Float,           // 1.5, .5, 1e3
  Blob,            // x'00ff'
  Variable,        // ?, ?12, :name, @name, $name, #name
  LeftParen,
  RightParen,
  Comma,
  Semicolon,
  Dot,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Equal,           // = or ==
  NotEqual,        // <> or !=
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Concat,          // ||
  BitAnd,
  BitOr,
  BitNot,
  ShiftLeft,
  ShiftRight,
  Arrow,           // -> or ->>
  End,             // past the last token
};

struct Token {
  TokenKind kind = TokenKind::End;
  Keyword keyword = Keyword::None;  // set only for TokenKind::Keyword
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  SourcePosition start;
  SourcePosition end;

  std::string_view text(std::string_view sql) const noexcept { return sql.substr(offset, length); }
  SourceSpan span() const noexcept { return {offset, offset + length, start, end}; }
};

}  // namespace quorvel::sql
