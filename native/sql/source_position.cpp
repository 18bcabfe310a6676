/*
 * Measures one character for position counting: a lead byte from C2 to F4 followed by enough
 * continuation bytes gives 2 to 4. Any other byte, and any cut-off or broken sequence, counts as a
 * single byte.
 */
#include "sql/source_position.h"

namespace quorvel::sql {

namespace {

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_character_length(std::string_view text, std::size_t offset) noexcept {
  // `offset` must be below text.size().
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 1;
  }
  if (offset + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[offset + i]))) return 1;
  }
  return length;
}

}  // namespace quorvel::sql
