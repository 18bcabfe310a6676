// Source positions of SQL text: line and character column, both counted from 1.
// Only LF starts a line; every other character (a UTF-8 sequence, or one stray byte)
// advances the column by one. The tokenizer and the placeholder rewrite share this routine,
// so a position computed by one is found again by the other.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::sql {

struct SourcePosition {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  auto operator<=>(const SourcePosition&) const = default;
};

// A run of source text: byte offsets [begin_offset, end_offset) and the positions of its
// first character and of the place just past its last character.
struct SourceSpan {
  std::uint32_t begin_offset = 0;
  std::uint32_t end_offset = 0;
  SourcePosition start;
  SourcePosition end;
};

// Bytes of the character that starts at text[offset]: a well-formed UTF-8 sequence, or 1.
std::size_t utf8_character_length(std::string_view text, std::size_t offset) noexcept;

// The position reached after the characters of text[from, to), starting at `position`.
// `from` and `to` must lie on character boundaries.
inline SourcePosition advance_position(SourcePosition position, std::string_view text, std::size_t from,
                                       std::size_t to) noexcept {
  std::size_t offset = from;
  while (offset < to) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte == '\n') {
      ++position.line;
      position.column = 1;
      ++offset;
      continue;
    }
    ++position.column;
    offset += byte < 0x80 ? 1 : utf8_character_length(text, offset);
  }
  return position;
}

}  // namespace quorvel::sql
