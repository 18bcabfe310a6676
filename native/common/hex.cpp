/*
 * Formats integers and byte strings as lower-case hex text; signed values reuse the unsigned path
 * as their two's complement.
 */
#include "common/hex.h"

namespace quorvel {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

std::string hex_text_unsigned(std::uint64_t value) {
  char digits[16];
  int count = 0;
  // The do-while always emits one digit, so 0 gives "0x00000000"; digits collect least significant
  // first.
  do {
    digits[count++] = kHexDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  std::string out = "0x";
  // Pads to 8 digits: 0x1f0 has count 3, gaining five zeros as "0x000001f0".
  out.append(count < 8 ? 8 - count : 0, '0');
  while (count > 0) out.push_back(digits[--count]);
  return out;
}

std::string hex_text(std::int64_t value) { return hex_text_unsigned(static_cast<std::uint64_t>(value)); }

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xf]);
  }
  return out;
}

}  // namespace quorvel
