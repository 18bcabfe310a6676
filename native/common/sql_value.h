// SqlValue: one tagged value crossing between Python, the engine and SQLite.
// The variant index is the tag (0 Null .. 8 Binary); tags 5 to 8 own a byte string.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quorvel {

enum class SqlValueTag : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Int64 = 2,
  UInt64 = 3,
  Float64 = 4,
  Decimal = 5,
  Text = 6,
  NonUtf8Text = 7,
  Binary = 8,
};

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};
struct SqlDecimal {
  std::string text;
  bool operator==(const SqlDecimal&) const = default;
};
struct SqlText {
  std::string bytes;  // valid UTF-8
  bool operator==(const SqlText&) const = default;
};
struct SqlNonUtf8Text {
  std::string bytes;
  bool operator==(const SqlNonUtf8Text&) const = default;
};
struct SqlBinary {
  std::string bytes;
  bool operator==(const SqlBinary&) const = default;
};

using SqlValue = std::variant<SqlNull, bool, std::int64_t, std::uint64_t, double, SqlDecimal,
                              SqlText, SqlNonUtf8Text, SqlBinary>;

inline SqlValueTag sql_value_tag(const SqlValue& value) noexcept {
  return static_cast<SqlValueTag>(value.index());
}

// Logical payload size: 0 for Null, 8 for tags 1-4, the string length for tags 5-8.
std::uint64_t sql_value_payload_size(const SqlValue& value) noexcept;

}  // namespace quorvel
