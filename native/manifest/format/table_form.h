// ManifestTableForm: one table form of the manifest file format — its name, the CREATE
// text the writers issue, and the columns SQLite must report for it. Immutable static data,
// shared by the initializers (which write the texts) and the validators (which compare them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel {

// One row of pragma_table_xinfo as a manifest table must report it.
struct ExpectedColumn {
  std::int64_t cid;
  std::string_view name;
  std::string_view type;
  bool not_null;
  std::optional<std::string_view> default_value;  // manifest columns never have one
  std::int64_t pk;                                // 1-based key position, 0 outside the key
  std::int64_t hidden;
};

constexpr ExpectedColumn expected_column(std::int64_t cid, std::string_view name,
                                         std::string_view type, bool not_null,
                                         std::int64_t pk) {
  return ExpectedColumn{cid, name, type, not_null, std::nullopt, pk, 0};
}

struct ManifestTableForm {
  std::string_view name;
  std::string_view create_sql;  // laid out over lines; only its normalized form binds
  std::span<const ExpectedColumn> columns;
  bool strict;
};

// (type, name) of one expected schema object, in inventory order.
struct ExpectedObject {
  std::string_view type;
  std::string_view name;
};

}  // namespace quorvel
