/*
 * Validates UTF-8 by skipping ASCII eight bytes at a time and checking each multibyte sequence
 * byte by byte against the well-formed ranges. It reports where the first bad sequence starts,
 * plus the length of its maximal invalid prefix, or no length when the text ends inside a
 * sequence. utf8_error_text turns that report into a message.
 */
#include "sqlite/utf8_check.h"

#include <cstring>

namespace quorvel {

namespace {

// A continuation byte has the form 10xxxxxx, so its top two bits must be exactly 10.
bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t index = 0;
  while (index < size) {
    // Most stored text is ASCII: skip it eight bytes at a time.
    while (index + 8 <= size) {
      std::uint64_t word;
      // memcpy avoids an unaligned, type-punned load. The mask tests the high bit of all eight
      // bytes at once, so any non-ASCII byte stops the fast path and the byte loop finds it.
      std::memcpy(&word, bytes + index, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      index += 8;
    }
    if (index >= size) break;
    const std::uint8_t first = bytes[index];
    if (first < 0x80) {
      ++index;
      continue;
    }
    const std::size_t start = index;
    // The maximal invalid prefix decides error_len, so check byte by byte.
    auto invalid = [start](std::uint8_t len) { return Utf8Error{start, len}; };
    auto incomplete = [start] { return Utf8Error{start, std::nullopt}; };
    // C0 and C1 could only start overlong forms of code points below U+0080, so two-byte leads
    // begin at C2. C0, C1, 80 to BF and F5 to FF all reach the last branch as one invalid byte.
    if (first >= 0xC2 && first <= 0xDF) {
      if (start + 1 >= size) return incomplete();
      if (!is_continuation(bytes[start + 1])) return invalid(1);
      index = start + 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (start + 1 >= size) return incomplete();
      const std::uint8_t second = bytes[start + 1];
      // After E0 the second byte must be A0 to BF, which excludes overlong three-byte forms. After
      // ED it must be 80 to 9F, which excludes the surrogates. For example, E0 80 80 gives
      // invalid(1) at start.
      const bool second_ok = first == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                             : first == 0xED ? (second >= 0x80 && second <= 0x9F)
                                             : is_continuation(second);
      if (!second_ok) return invalid(1);
      // Truncation is reported only after the bytes present have passed. So E2 28 at the end gives
      // invalid(1), while E2 82 at the end gives incomplete.
      if (start + 2 >= size) return incomplete();
      if (!is_continuation(bytes[start + 2])) return invalid(2);
      index = start + 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (start + 1 >= size) return incomplete();
      const std::uint8_t second = bytes[start + 1];
      // F0 needs 90 to BF, which excludes overlong four-byte forms. F4 needs 80 to 8F, which keeps
      // the code point at or below U+10FFFF.
      const bool second_ok = first == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                             : first == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                             : is_continuation(second);
      if (!second_ok) return invalid(1);
      if (start + 2 >= size) return incomplete();
      if (!is_continuation(bytes[start + 2])) return invalid(2);
      if (start + 3 >= size) return incomplete();
      if (!is_continuation(bytes[start + 3])) return invalid(3);
      index = start + 4;
    } else {
      return invalid(1);
    }
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

}  // namespace quorvel
