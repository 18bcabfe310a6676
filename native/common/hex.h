// Hex text for messages: "0x" + lower-case hex, at least 8 digits,
// negative values as their 64-bit two's complement.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvel {

std::string hex_text(std::int64_t value);
std::string hex_text_unsigned(std::uint64_t value);
// Plain lower-case hex of a byte string, two digits per byte, no prefix.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
