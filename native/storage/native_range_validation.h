// Native-range allocator validation: on one shard connection, every active native_range_v1
// table's sqlite_sequence row lies once in the range of the shard's active allocation owner,
// no stored row ID lies outside the ranges of the owners routed to the shard, and none of the
// active range is above the sequence value. Read-only; runs inside the caller's transaction
// or, on an autocommit connection, inside a deferred snapshot of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/generated_id.h"
#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// An inclusive range of row IDs.
struct RowIdRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const RowIdRange&) const = default;
};

// `active`: ascending ids of the tables whose native_range_v1 IDs are active; when given only
// those are validated, else every native_range_v1 table.
Status validate_native_range_allocator(SqliteConnection& connection, std::span<const TableCatalogEntry> tables,
                                       const AllocationOwnerMap& owners, std::uint16_t shard,
                                       std::optional<std::span<const std::int64_t>> active);

// The check itself, in whatever transaction the connection holds.
Status check_native_range_tables(SqliteConnection& connection, std::span<const TableCatalogEntry> tables,
                                 const AllocationOwnerMap& owners, std::uint16_t shard,
                                 std::optional<std::span<const std::int64_t>> active);

// The ranges inside [2^62, 2^63 - 1] holding no valid ID of the given owner slots (ascending,
// unique); each includes the reserved low value of the slot that follows it.
std::vector<RowIdRange> uncovered_native_ranges(std::span<const std::uint16_t> routed_slots);

// "SELECT {column} FROM {table} WHERE {column} BETWEEN {first} AND {last} LIMIT 1" per range,
// with the names already quoted and the bounds as decimal literals.
std::vector<std::string> range_probe_sql(std::string_view quoted_column, std::string_view quoted_table,
                                         std::span<const RowIdRange> ranges);

// A failed statement of the check: "failed to validate native_range_v1 allocator state for
// table {}", keeping only environmental kinds (otherwise DataCorruption).
EngineError native_range_state_error(const EngineError& failure, std::string_view table);

}  // namespace quorvel
