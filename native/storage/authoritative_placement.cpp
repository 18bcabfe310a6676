/*
 * Checks, before registration, that every physical shard already holds exactly the declared
 * non-Catalog tables, empty and correctly shaped. It opens one validated connection per shard in
 * order and refuses application triggers, virtual tables and persistent schema SQL that
 * check_persistent_schema_sql rejects. It also refuses any table or view whose name matches a
 * Catalog-placed table, ignoring ASCII case, and requires the shard's physical table list to equal
 * the declared physical names. Each non-Catalog declaration is then inspected: empty, the
 * shard-key and generated-ID rules for a sharded table, then the foreign-key rules. Every step
 * only reads, and the first failure is returned.
 */
#include "storage/authoritative_placement.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/ascii_case.h"
#include "sqlite/schema_rows.h"
#include "storage/foreign_key_rules.h"
#include "storage/shard_column_rules.h"
#include "storage/shard_schema_probes.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

// The Catalog-placed names and the physical names of the declarations, each sorted and unique.
struct DeclaredNames {
  std::vector<std::string> catalog;
  std::vector<std::string> physical;
};

// Sorting and deduplicating make the physical list comparable with operator== in check_shard,
// which is exact only if the shard's list is sorted and unique the same way. A name declared twice
// counts once.
DeclaredNames declared_names(std::span<const TableDeclaration> declarations) {
  DeclaredNames names;
  for (const TableDeclaration& declaration : declarations) {
    // Any placement other than Catalog counts as physical.
    auto& into = declaration.placement.kind == TablePlacementKind::Catalog ? names.catalog : names.physical;
    into.push_back(declaration.table_name);
  }
  for (auto* list : {&names.catalog, &names.physical}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return names;
}

std::string on_shard(std::uint16_t shard) { return " on physical shard " + std::to_string(shard); }

Status check_shard(const StorageRoot& root, std::uint16_t shard, const DeclaredNames& names,
                   std::span<const TableDeclaration> declarations) {
  // The connection is local to this call, so it closes on return, before the next shard is opened.
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_validated_shard_connection(root, shard));
  QV_ASSIGN_OR_RETURN(const bool triggers, shard_has_application_triggers(connection));
  if (triggers) {
    return EngineError::failed_precondition("application triggers are not supported with authoritative placement" +
                                            on_shard(shard));
  }
  QV_ASSIGN_OR_RETURN(const bool virtual_tables, shard_has_virtual_tables(connection));
  if (virtual_tables) {
    return EngineError::failed_precondition("virtual tables are not supported with authoritative placement" +
                                            on_shard(shard));
  }
  QV_RETURN_IF_ERROR(check_persistent_schema_sql(connection));
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> physical, list_physical_tables(connection));
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> tables_and_views, list_table_and_view_names(connection));
  // A Catalog name is shadowed when any table or view on the shard matches it ignoring ASCII case.
  // For example, a view named Users shadows a Catalog table users.
  for (const std::string& catalog_name : names.catalog) {
    const bool shadowed = std::any_of(tables_and_views.begin(), tables_and_views.end(),
                                      [&](const std::string& name) { return equals_ascii_nocase(name, catalog_name); });
    if (shadowed) {
      return EngineError::failed_precondition("catalog table " + catalog_name + " has an application-table shadow" +
                                              on_shard(shard));
    }
  }
  // Comparing the sorted lists fails on an undeclared extra table and on a missing declared one
  // alike. Unlike the shadow test above, this comparison is case-sensitive.
  if (physical != names.physical) {
    return EngineError::failed_precondition("the declared physical tables do not exactly match physical shard " +
                                            std::to_string(shard));
  }
  // Catalog declarations are not inspected, but the whole span is still passed on so the
  // foreign-key rules see them.
  for (const TableDeclaration& declaration : declarations) {
    if (declaration.placement.kind == TablePlacementKind::Catalog) continue;
    QV_RETURN_IF_ERROR(inspect_registered_table(connection, shard, declaration, declarations));
  }
  return ok_status();
}

Status check_generated_column_shape(SqliteConnection& connection, std::uint16_t shard,
                                    const TableDeclaration& declaration) {
  const std::string& table = declaration.table_name;
  const std::string& column = declaration.generated_column;
  // NativeRangeV1 requires INTEGER PRIMARY KEY AUTOINCREMENT. HiloV1 requires the same without
  // AUTOINCREMENT. None requires no shape.
  switch (declaration.generated_id_policy) {
    case GeneratedIdPolicy::NativeRangeV1: {
      QV_ASSIGN_OR_RETURN(const bool shaped, is_integer_primary_key_autoincrement(connection, table, column));
      if (shaped) return ok_status();
      return native_range_column_shape_error(column, table, shard);
    }
    case GeneratedIdPolicy::HiloV1: {
      QV_ASSIGN_OR_RETURN(const bool shaped, is_integer_primary_key_without_autoincrement(connection, table, column));
      if (shaped) return ok_status();
      return EngineError::failed_precondition("generated column " + column + " on table " + table +
                                              " must be exactly INTEGER PRIMARY KEY without AUTOINCREMENT" +
                                              on_shard(shard));
    }
    case GeneratedIdPolicy::None:
      return ok_status();
  }
  // Reached only for a value outside the listed enumerators, which is accepted like None.
  return ok_status();
}

Status inspect_sharded_columns(SqliteConnection& connection, std::uint16_t shard,
                               const TableDeclaration& declaration) {
  const std::string& table = declaration.table_name;
  const std::string& key = declaration.placement.shard_key_column;
  QV_ASSIGN_OR_RETURN(const std::vector<TableColumnRow> columns, read_table_columns(connection, table));
  // The key must match a column name exactly, case included.
  const auto found = std::find_if(columns.begin(), columns.end(),
                                  [&](const TableColumnRow& column) { return column.name == key; });
  if (found == columns.end()) {
    return EngineError::failed_precondition("shard key " + key + " is missing from table " + table + on_shard(shard));
  }
  bool non_null = false;
  // Only a visible column (hidden == 0) is tested. Its non-null status comes from
  // table_has_primary_key_index, given the column's declared type, NOT NULL flag and primary-key
  // position. A hidden key leaves non_null false and gets the same refusal as a nullable one.
  if (found->hidden == 0) {
    QV_ASSIGN_OR_RETURN(non_null, table_has_primary_key_index(connection, table, found->type, found->notnull,
                                                              found->pk));
  }
  if (!non_null) {
    return EngineError::failed_precondition("shard key " + key + " on table " + table +
                                            " must be a visible physically non-null column");
  }
  // The generated-ID shape is checked before the key's affinity and collation, so a shape error is
  // reported first.
  QV_RETURN_IF_ERROR(check_generated_column_shape(connection, shard, declaration));
  if (!affinity_fits_shard_key(declared_type_affinity(found->type), declaration.placement.shard_key_type)) {
    return EngineError::failed_precondition("shard key " + key + " on table " + table +
                                            " has an incompatible SQLite declared type");
  }
  // Only text keys are checked for collation, because a non-BINARY collation changes which text
  // values compare equal.
  if (declaration.placement.shard_key_type == ShardKeyType::Text) {
    QV_ASSIGN_OR_RETURN(const bool binary, column_uses_binary_collation(connection, table, key));
    if (!binary) {
      return EngineError::failed_precondition("shard key " + key + " on table " + table +
                                              " must use SQLite BINARY collation");
    }
  }
  return ok_status();
}

}  // namespace

Status check_authoritative_placement(const StorageRoot& root, std::span<const TableDeclaration> declarations) {
  const DeclaredNames names = declared_names(declarations);
  // Shards are numbered 0 to shard_count - 1. A count of 0 opens nothing and passes.
  const std::uint16_t shard_count = root.catalog->routing_catalog.shard_count;
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) {
    QV_RETURN_IF_ERROR(check_shard(root, shard, names, declarations));
  }
  return ok_status();
}

Status inspect_registered_table(SqliteConnection& connection, std::uint16_t shard,
                                const TableDeclaration& declaration, std::span<const TableDeclaration> declarations) {
  // EXISTS with LIMIT 1 stops at the first row. The table name is spliced into the SQL, so it goes
  // through quote_identifier.
  QV_ASSIGN_OR_RETURN(const bool has_rows,
                      query_boolean(connection, "SELECT EXISTS(SELECT 1 FROM " +
                                                    quote_identifier(declaration.table_name) + " LIMIT 1)"));
  if (has_rows) {
    return EngineError::failed_precondition("table " + declaration.table_name + " must be empty" + on_shard(shard) +
                                            " before registration");
  }
  // A table that is not sharded skips the column checks and goes straight to the foreign-key
  // rules.
  if (declaration.placement.is_sharded()) QV_RETURN_IF_ERROR(inspect_sharded_columns(connection, shard, declaration));
  return check_foreign_key_schema(connection, declaration, declarations);
}

}  // namespace quorvel
