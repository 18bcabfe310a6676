// Byte-stream encoding shared by the provisioning and DDL identities: integers little-endian,
// texts length-prefixed, optional values as 0x00 or 0x01 followed by the value.
// Header-only helpers over a caller-owned Blake3Hasher.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/blake3.h"

namespace quorvel::identity_stream {

template <typename T>
void absorb_le(Blake3Hasher& hasher, T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
  hasher.update(bytes);
}

// 8-byte length, then the bytes.
inline void absorb_text(Blake3Hasher& hasher, std::string_view text) {
  absorb_le<std::uint64_t>(hasher, text.size());
  hasher.update(text);
}

inline void absorb_presence(Blake3Hasher& hasher, bool present) {
  absorb_le<std::uint8_t>(hasher, present ? 1 : 0);
}

}  // namespace quorvel::identity_stream
