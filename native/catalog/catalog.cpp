/*
 * Implements the catalog identifier rule and the lookups over a validated LogicalCatalog. Lookup
 * by database id bisects the id-ordered database list. Table resolution finds the database by name
 * with a linear scan, then bisects the tables vector, which is ordered by (database id, table
 * name). Lookups return pointers into the catalog's vectors, so a pointer stays valid only while
 * that catalog lives and its vectors are unchanged. Absence yields null, not an error.
 */
#include "catalog/catalog.h"

#include <algorithm>

namespace quorvel {

bool is_catalog_identifier(std::string_view name) noexcept {
  // The empty string and anything over 63 bytes are rejected before the scan, so a 64-byte name
  // fails here.
  if (name.empty() || name.size() > 63) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Digits are allowed later but not first: "1abc" is rejected, "_1abc" accepted.
  if (!lower(name.front()) && name.front() != '_') return false;
  for (char c : name) {
    if (!lower(c) && !digit(c) && c != '_') return false;
  }
  // Only the bare name and the underscore-suffixed prefix are reserved: "quorvel" and "quorvel_x"
  // fail, but "quorvelx" passes.
  return name != "quorvel" && !name.starts_with("quorvel_") && !name.starts_with("sqlite_");
}

Status validate_catalog_identifier(std::string_view name) {
  if (is_catalog_identifier(name)) return ok_status();
  return EngineError::invalid_argument(std::string(kCatalogIdentifierMessage));
}

const LogicalDatabase* find_logical_database(std::span<const LogicalDatabase> databases,
                                             std::int64_t database_id) noexcept {
  // The bisection needs the databases in ascending id order; an unsorted list would give wrong
  // nulls.
  const auto it = std::lower_bound(
      databases.begin(), databases.end(), database_id,
      [](const LogicalDatabase& database, std::int64_t id) { return database.database_id < id; });
  if (it == databases.end() || it->database_id != database_id) return nullptr;
  return &*it;
}

const LogicalDatabase& default_logical_database(const LogicalCatalog& catalog) {
  const LogicalDatabase* database =
      find_logical_database(catalog.databases, catalog.schema.default_database_id);
  if (database == nullptr) {
    throw InvariantFailure("the validated catalog contains its default database");
  }
  return *database;
}

Result<const TableCatalogEntry*> resolve_catalog_table(const LogicalCatalog& catalog,
                                                       std::string_view database_name,
                                                       std::string_view table_name) {
  QV_RETURN_IF_ERROR(validate_catalog_identifier(database_name));
  const auto database = std::find_if(
      catalog.databases.begin(), catalog.databases.end(),
      [&](const LogicalDatabase& candidate) { return candidate.database_name == database_name; });
  // The table name is checked even when the database is unknown, so a bad name always errs.
  QV_RETURN_IF_ERROR(validate_catalog_identifier(table_name));
  // An unknown database is not an error: the caller gets a successful null.
  if (database == catalog.databases.end()) return static_cast<const TableCatalogEntry*>(nullptr);

  const std::int64_t database_id = database->database_id;
  const auto it = std::lower_bound(
      catalog.tables.begin(), catalog.tables.end(), std::pair{database_id, table_name},
      [](const TableCatalogEntry& table, const std::pair<std::int64_t, std::string_view>& key) {
        // Compares database id first, then raw name bytes, matching the catalog's table order;
        // table id is not compared, so lower_bound lands on the first entry with that name.
        if (table.database_id != key.first) return table.database_id < key.first;
        return std::string_view(table.table_name) < key.second;
      });
  if (it == catalog.tables.end() || it->database_id != database_id || it->table_name != table_name) {
    return static_cast<const TableCatalogEntry*>(nullptr);
  }
  return &*it;
}

}  // namespace quorvel
