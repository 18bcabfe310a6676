/*
 * Checks a shard's physical schema against the authoritative table catalog and returns the first
 * mismatch as a FailedPrecondition error, read-only through the caller's connection.
 * validate_shard_catalog_conformance first rejects application triggers, virtual tables and bad
 * persistent schema SQL. It then compares the physical table set with the non-catalog entries and
 * walks every entry in ascending table id through check_table. check_table dispatches on
 * placement: catalog entries must have no physical object of their name, global entries get
 * foreign-key checks, and sharded entries also get shard-key and generated-ID column checks first.
 */
#include "storage/catalog_conformance.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sqlite/schema_rows.h"
#include "storage/foreign_key_rules.h"
#include "storage/shard_column_rules.h"
#include "storage/shard_files.h"
#include "storage/shard_schema_probes.h"

namespace quorvel {

namespace {

// Shared prefix of every violation built in this file, including those from
// catalog_violation_error.
constexpr std::string_view kViolationPrefix = "schema migration violates the authoritative table catalog: ";

EngineError violation(std::string_view inner) {
  std::string message(kViolationPrefix);
  message += inner;
  return EngineError::failed_precondition(std::move(message));
}

// Relies on `ids` being sorted ascending, as ActiveGeneratedTables requires; an unsorted list can
// miss ids that are present.
bool listed(std::span<const std::int64_t> ids, std::int64_t table_id) noexcept {
  return std::binary_search(ids.begin(), ids.end(), table_id);
}

// The smallest name (byte order) of `from` missing in `other`; both sorted.
const std::string* first_missing(const std::vector<std::string>& from, const std::vector<std::string>& other) {
  // Both vectors are sorted, so the first name not found is the smallest missing one, e.g. from
  // {a, b, c} and other {a, c} gives b. The pointer points into `from` and lives as long as it.
  for (const std::string& name : from) {
    if (!std::binary_search(other.begin(), other.end(), name)) return &name;
  }
  return nullptr;
}

// Catalog-placed entries are left out because they must have no physical table at all, which
// check_table checks. Sorting and dropping duplicates make the equality test and binary searches
// work; they also assume list_physical_tables returns names sorted in the same byte order.
Status check_table_set(SqliteConnection& connection, std::span<const TableCatalogEntry> tables) {
  std::vector<std::string> declared;
  for (const TableCatalogEntry& table : tables) {
    if (table.placement.kind != TablePlacementKind::Catalog) declared.push_back(table.table_name);
  }
  std::sort(declared.begin(), declared.end());
  declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> physical, list_physical_tables(connection));
  if (declared == physical) return ok_status();
  const std::string* missing = first_missing(declared, physical);
  const std::string* undeclared = first_missing(physical, declared);
  // Both kinds are reported when both exist, e.g. declared {orders, users} and physical {logs,
  // orders} give "missing table users and found undeclared table logs".
  if (missing != nullptr && undeclared != nullptr) {
    return violation("missing table " + *missing + " and found undeclared table " + *undeclared);
  }
  if (missing != nullptr) return violation("missing table " + *missing);
  return violation("found undeclared table " + *undeclared);
}

// Only runs for sharded tables, from check_sharded_columns. With `active` absent every table with
// a policy is checked; with it present, only tables in the policy's own list are checked. The
// final return covers enum values outside the three cases.
Status check_generated_column_shape(SqliteConnection& connection, const TableCatalogEntry& table,
                                    const std::optional<ActiveGeneratedTables>& active) {
  switch (table.generated_id_policy) {
    case GeneratedIdPolicy::NativeRangeV1: {
      if (active && !listed(active->native_range, table.table_id)) return ok_status();
      QV_ASSIGN_OR_RETURN(const bool shaped,
                          is_integer_primary_key_autoincrement(connection, table.table_name, table.generated_column));
      if (shaped) return ok_status();
      return catalog_violation_error(table.table_name, table.generated_column,
                                     "must remain exactly INTEGER PRIMARY KEY AUTOINCREMENT");
    }
    case GeneratedIdPolicy::HiloV1: {
      if (active && !listed(active->hilo, table.table_id)) return ok_status();
      QV_ASSIGN_OR_RETURN(const bool shaped, is_integer_primary_key_without_autoincrement(
                                                 connection, table.table_name, table.generated_column));
      if (shaped) return ok_status();
      return catalog_violation_error(table.table_name, table.generated_column,
                                     "must remain exactly INTEGER PRIMARY KEY without AUTOINCREMENT");
    }
    case GeneratedIdPolicy::None:
      return ok_status();
  }
  return ok_status();
}

Status check_sharded_columns(SqliteConnection& connection, const TableCatalogEntry& table,
                             const std::optional<ActiveGeneratedTables>& active) {
  const std::string& key = table.placement.shard_key_column;
  QV_ASSIGN_OR_RETURN(const std::vector<TableColumnRow> columns, read_table_columns(connection, table.table_name));
  const auto found = std::find_if(columns.begin(), columns.end(),
                                  [&](const TableColumnRow& column) { return column.name == key; });
  // The key is matched by exact, case-sensitive name against the table's column rows.
  if (found == columns.end()) return catalog_violation_error(table.table_name, key, "is missing");
  // Stays false for a hidden column, so hidden keys fail with the same message as nullable ones;
  // visible keys count as non-null only if table_has_primary_key_index confirms it from the type,
  // notnull and pk values.
  bool non_null = false;
  if (found->hidden == 0) {
    QV_ASSIGN_OR_RETURN(non_null, table_has_primary_key_index(connection, table.table_name, found->type,
                                                              found->notnull, found->pk));
  }
  if (!non_null) {
    return catalog_violation_error(table.table_name, key, "must remain a visible physically non-null column");
  }
  if (!affinity_fits_shard_key(declared_type_affinity(found->type), table.placement.shard_key_type)) {
    return catalog_violation_error(table.table_name, key, "has an incompatible SQLite declared type");
  }
  QV_RETURN_IF_ERROR(check_generated_column_shape(connection, table, active));
  // BINARY collation is checked only for text shard keys.
  if (table.placement.shard_key_type == ShardKeyType::Text) {
    QV_ASSIGN_OR_RETURN(const bool binary, column_uses_binary_collation(connection, table.table_name, key));
    if (!binary) return catalog_violation_error(table.table_name, key, "must retain SQLite BINARY collation");
  }
  return ok_status();
}

Status check_table(SqliteConnection& connection, const TableCatalogEntry& table,
                   std::span<const TableCatalogEntry> tables, const std::optional<ActiveGeneratedTables>& active) {
  switch (table.placement.kind) {
    case TablePlacementKind::Catalog: {
      // Matched case-insensitively, so a physical table whose name differs from a catalog entry
      // only in case still counts as a shadow.
      QV_ASSIGN_OR_RETURN(const bool shadowed, schema_object_exists_nocase(connection, table.table_name));
      if (shadowed) return violation("catalog table " + table.table_name + " has a physical shadow");
      return ok_status();
    }
    case TablePlacementKind::Global:
      return check_foreign_key_schema(connection, table, tables);
    case TablePlacementKind::Sharded:
      QV_RETURN_IF_ERROR(check_sharded_columns(connection, table, active));
      return check_foreign_key_schema(connection, table, tables);
  }
  return ok_status();
}

}  // namespace

// Example: table orders, column tenant_id, reason "is missing" gives the prefix followed by "shard
// key tenant_id on table orders is missing".
EngineError catalog_violation_error(std::string_view table, std::string_view column, std::string_view reason) {
  std::string inner = "shard key ";
  inner += column;
  inner += " on table ";
  inner += table;
  inner += ' ';
  inner += reason;
  return violation(inner);
}

Status validate_shard_catalog_conformance(SqliteConnection& connection, std::span<const TableCatalogEntry> tables,
                                          std::optional<ActiveGeneratedTables> active) {
  // Returning here also skips the trigger and virtual-table checks, so an empty catalog accepts a
  // shard that has them.
  if (tables.empty()) return ok_status();
  QV_ASSIGN_OR_RETURN(const bool triggers, shard_has_application_triggers(connection));
  if (triggers) return violation("application triggers are not supported");
  QV_ASSIGN_OR_RETURN(const bool virtual_tables, shard_has_virtual_tables(connection));
  if (virtual_tables) return violation("virtual tables are not supported");
  QV_RETURN_IF_ERROR(check_persistent_schema_sql(connection));
  QV_RETURN_IF_ERROR(check_table_set(connection, tables));
  // Catalog order is ascending table id; the catalog itself is kept in name order.
  std::vector<const TableCatalogEntry*> by_id;
  by_id.reserve(tables.size());
  for (const TableCatalogEntry& table : tables) by_id.push_back(&table);
  // Only the pointers are sorted, so check_table still gets the name-ordered span. The violation
  // reported is the one from the lowest table id that fails.
  std::sort(by_id.begin(), by_id.end(),
            [](const TableCatalogEntry* a, const TableCatalogEntry* b) { return a->table_id < b->table_id; });
  for (const TableCatalogEntry* table : by_id) QV_RETURN_IF_ERROR(check_table(connection, *table, tables, active));
  return ok_status();
}

}  // namespace quorvel
