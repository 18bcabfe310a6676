// blob_literal: bytes as an SQL blob literal (x'..' in lower-case hex), for tests that write
// manifest and shard rows by hand. Stateless.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/hex.h"

namespace quorvel::test_support {

inline std::string blob_literal(std::span<const std::uint8_t> bytes) { return "x'" + hex_bytes(bytes) + "'"; }

}  // namespace quorvel::test_support
