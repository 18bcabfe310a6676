/*
 * Checks that each native_range_v1 table on a shard still has allocator state matching the
 * allocation-owner map: exactly one integer sqlite_sequence row, a value inside the shard's active
 * owner range, no row IDs in native ranges of owners not routed to the shard, and a value not
 * below the largest committed ID of the active range. validate_native_range_allocator wraps the
 * reads in a deferred transaction when the connection is in autocommit, so every table is read
 * from one snapshot, and rolls it back afterwards. Failing reads are rewrapped by
 * native_range_state_error; bad state is DataCorruption.
 */
#include "storage/native_range_validation.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "sqlite/single_row_query.h"
#include "sqlite/sqlite_error_classification.h"
#include "storage/sqlite_sequence_sql.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

// The largest rowid; it ends the last uncovered range and marks a range with no IDs after it.
constexpr std::int64_t kLastRowId = std::numeric_limits<std::int64_t>::max();

struct SequenceCounts {
  std::int64_t rows = 0;
  std::int64_t integer_rows = 0;
};

EngineError invalid_state(std::string_view table, const std::string& reason) {
  return EngineError::data_corruption("native_range_v1 allocator state for table " + std::string(table) +
                                      " is invalid: " + reason);
}

// Statements of the check fail with the table's state error.
Result<SqliteStatement> prepare_for(SqliteConnection& connection, std::string_view table, std::string_view sql) {
  Result<SqliteStatement> statement = connection.prepare(sql);
  if (!statement.ok()) return native_range_state_error(statement.error(), table);
  return statement;
}

// Prepares, binds and reads one row through query_single_row; a failure at either step becomes the
// table's state error.
template <typename Reader>
auto table_query(SqliteConnection& connection, std::string_view table, std::string_view sql,
                 std::initializer_list<SqliteBinding> values, Reader&& reader)
    -> std::invoke_result_t<Reader&, const SqliteStatement&> {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_for(connection, table, sql));
  auto result = query_single_row(statement, values, std::forward<Reader>(reader));
  if (!result.ok()) return native_range_state_error(result.error(), table);
  return result;
}

// The owner slots routed to the shard (active or retired), ascending and unique.
std::vector<std::uint16_t> routed_owner_slots(const AllocationOwnerMap& owners, std::uint16_t shard) {
  std::vector<std::uint16_t> slots;
  for (const AllocationOwner& owner : owners.owners) {
    if (owner.physical_shard == shard) slots.push_back(owner.owner_slot);
  }
  // uncovered_native_ranges walks these slots in this order to find the gaps between consecutive
  // ranges, so duplicates are dropped here.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

Status check_table(SqliteConnection& connection, const TableCatalogEntry& table, std::uint16_t owner_slot,
                   const NativeRange& range, std::span<const std::uint16_t> routed_slots, std::uint16_t shard) {
  const std::string_view name = table.table_name;
  const SqliteBinding name_value(SqliteTextRef{name});
  QV_ASSIGN_OR_RETURN(const SequenceCounts counts,
                      table_query(connection, name, kSequenceCountSql, {name_value},
                                  [](const SqliteStatement& row) -> Result<SequenceCounts> {
                                    QV_ASSIGN_OR_RETURN(const std::int64_t rows, row.read_int64(0));
                                    QV_ASSIGN_OR_RETURN(const std::int64_t integer_rows, row.read_int64(1));
                                    return SequenceCounts{rows, integer_rows};
                                  }));
  // Stricter than registration, which also accepted no row: after registration exactly one integer
  // row must exist.
  if (counts.rows != 1 || counts.integer_rows != 1) {
    return invalid_state(name, "sqlite_sequence must contain exactly one integer row, found " +
                                   std::to_string(counts.rows) + " rows and " + std::to_string(counts.integer_rows) +
                                   " integer rows");
  }
  QV_ASSIGN_OR_RETURN(const std::int64_t seq,
                      table_query(connection, name, kSequenceValueSql, {name_value},
                                  [](const SqliteStatement& row) { return row.read_int64(0); }));
  if (seq < range.low || seq > range.high) {
    return invalid_state(name, "sqlite_sequence value " + std::to_string(seq) + " is outside owner " +
                                   std::to_string(owner_slot) + " range " + std::to_string(range.low) +
                                   "..=" + std::to_string(range.high));
  }
  const std::string column = quote_identifier(table.generated_column);
  const std::string quoted_table = quote_identifier(name);
  // With no routed slot, uncovered_native_ranges would return the whole native space from
  // kNativeRangeIdBase, so this case is reported on its own.
  if (routed_slots.empty()) {
    return EngineError::data_corruption("physical shard " + std::to_string(shard) +
                                        " has no routable native-range owner");
  }
  // Each probe looks for any ID in one gap between routed owner ranges; the first hit fails the
  // table and names the stray ID.
  const std::vector<RowIdRange> uncovered = uncovered_native_ranges(routed_slots);
  for (const std::string& probe : range_probe_sql(column, quoted_table, uncovered)) {
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_for(connection, name, probe));
    Result<bool> stepped = statement.step();
    if (!stepped.ok()) return native_range_state_error(stepped.error(), name);
    // No row means this gap is empty; go on to the next probe.
    if (!*stepped) continue;
    Result<std::int64_t> stray = statement.read_int64(0);
    if (!stray.ok()) return native_range_state_error(stray.error(), name);
    return invalid_state(name, "row ID " + std::to_string(*stray) +
                                   " does not belong to a native-range owner routed to physical shard " +
                                   std::to_string(shard));
  }
  // Starts at range.low + 1 because range.low is the seeded sequence value and not an allocated
  // ID; MAX over no rows is NULL, read as absent.
  const std::string max_sql =
      "SELECT MAX(" + column + ") FROM " + quoted_table + " WHERE " + column + " BETWEEN ?1 AND ?2";
  QV_ASSIGN_OR_RETURN(const std::optional<std::int64_t> committed,
                      table_query(connection, name, max_sql, {SqliteBinding(range.low + 1), SqliteBinding(range.high)},
                                  [](const SqliteStatement& row) { return row.read_optional_int64(0); }));
  // Example: range 1000..=1999 with seq 1000 and committed maximum 1005 fails; seq 1005 or more
  // passes, as does any seq in range when no committed row exists.
  if (committed && seq < *committed) {
    return invalid_state(name, "sqlite_sequence value " + std::to_string(seq) + " is below committed native row ID " +
                                   std::to_string(*committed));
  }
  return ok_status();
}

}  // namespace

EngineError native_range_state_error(const EngineError& failure, std::string_view table) {
  return metadata_read_error(failure,
                             "failed to validate native_range_v1 allocator state for table " + std::string(table));
}

// A cursor holds the first ID not yet covered; before each range it emits cursor..=range.low, then
// moves to high + 1, or becomes absent when the range ends at kLastRowId. Example with base 100
// and ranges 100..=199 and 300..=399: [100,100], [200,300], [400,kLastRowId]. An overlap, where
// the cursor is past range.low, emits nothing.
std::vector<RowIdRange> uncovered_native_ranges(std::span<const std::uint16_t> routed_slots) {
  std::vector<RowIdRange> ranges;
  std::optional<std::int64_t> cursor = kNativeRangeIdBase;
  for (const std::uint16_t slot : routed_slots) {
    const NativeRange range = native_range_of_slot(slot);
    if (cursor && *cursor <= range.low) ranges.push_back(RowIdRange{*cursor, range.low});
    cursor = range.high == kLastRowId ? std::nullopt : std::optional<std::int64_t>(range.high + 1);
  }
  if (cursor) ranges.push_back(RowIdRange{*cursor, kLastRowId});
  return ranges;
}

// One statement per range with the bounds written as integer literals; the column and table arrive
// already quoted as identifiers.
std::vector<std::string> range_probe_sql(std::string_view quoted_column, std::string_view quoted_table,
                                         std::span<const RowIdRange> ranges) {
  std::vector<std::string> probes;
  probes.reserve(ranges.size());
  const std::string column(quoted_column);
  for (const RowIdRange& range : ranges) {
    probes.push_back("SELECT " + column + " FROM " + std::string(quoted_table) + " WHERE " + column + " BETWEEN " +
                     std::to_string(range.first) + " AND " + std::to_string(range.last) + " LIMIT 1");
  }
  return probes;
}

Status check_native_range_tables(SqliteConnection& connection, std::span<const TableCatalogEntry> tables,
                                 const AllocationOwnerMap& owners, std::uint16_t shard,
                                 std::optional<std::span<const std::int64_t>> active) {
  // An owner map shorter than the shard index means the shard has no active owner at all.
  if (shard >= owners.active_owner_by_shard.size()) {
    return EngineError::data_corruption("physical shard " + std::to_string(shard) +
                                        " has no active native-range allocation owner");
  }
  const std::uint16_t owner_slot = owners.active_owner_by_shard[shard];
  const NativeRange range = native_range_of_slot(owner_slot);
  const std::vector<std::uint16_t> routed = routed_owner_slots(owners, shard);
  for (const TableCatalogEntry& table : tables) {
    if (table.generated_id_policy != GeneratedIdPolicy::NativeRangeV1) continue;
    // When active is given, only tables whose table_id binary_search finds in it are checked, so
    // the span must be sorted ascending.
    if (active && !std::binary_search(active->begin(), active->end(), table.table_id)) continue;
    QV_RETURN_IF_ERROR(check_table(connection, table, owner_slot, range, routed, shard));
  }
  return ok_status();
}

Status validate_native_range_allocator(SqliteConnection& connection, std::span<const TableCatalogEntry> tables,
                                       const AllocationOwnerMap& owners, std::uint16_t shard,
                                       std::optional<std::span<const std::int64_t>> active) {
  // Already inside a transaction: the caller's snapshot is used and left open for the caller to
  // end.
  if (!connection.is_autocommit()) return check_native_range_tables(connection, tables, owners, shard, active);
  QV_RETURN_IF_ERROR(connection.execute_batch("BEGIN DEFERRED"));
  Status checked = check_native_range_tables(connection, tables, owners, shard, active);
  // ROLLBACK runs whenever BEGIN succeeded, whatever the check returned; a check failure is
  // returned ahead of a rollback failure.
  Status released = connection.execute_batch("ROLLBACK");
  if (!checked.ok()) return checked;
  if (!released.ok()) {
    const ErrorKind kind = released.error().kind();
    return storage_error_with_cause(kind, "failed to release the native-range allocator validation snapshot",
                                    std::move(released).error());
  }
  return ok_status();
}

}  // namespace quorvel
