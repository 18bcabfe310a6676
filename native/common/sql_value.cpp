/*
 * Computes a SqlValue's payload size for logical byte accounting by switching on its variant tag.
 */
#include "common/sql_value.h"

namespace quorvel {

std::uint64_t sql_value_payload_size(const SqlValue& value) noexcept {
  switch (sql_value_tag(value)) {
    case SqlValueTag::Null:
      return 0;
    case SqlValueTag::Boolean:
    case SqlValueTag::Int64:
    case SqlValueTag::UInt64:
    case SqlValueTag::Float64:
      return 8;
    case SqlValueTag::Decimal:
      // Decimal counts the length of its text form rather than a fixed width.
      return std::get<SqlDecimal>(value).text.size();
    case SqlValueTag::Text:
      return std::get<SqlText>(value).bytes.size();
    case SqlValueTag::NonUtf8Text:
      return std::get<SqlNonUtf8Text>(value).bytes.size();
    case SqlValueTag::Binary:
      return std::get<SqlBinary>(value).bytes.size();
  }
  // Unreachable for a real variant, whose index is always 0 to 8; kept so every path returns a
  // value.
  return 0;
}

}  // namespace quorvel
