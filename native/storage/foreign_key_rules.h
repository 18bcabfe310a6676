// Foreign-key and unique-index rules of registered tables on a shard: a foreign key must
// reference a registered, non-Catalog table of the same logical database in a form the two
// placements allow, must not move a carried shard key through its actions, and SQLite itself
// must accept the foreign-key schema; every unique index and the primary key of a Sharded
// table must include the shard key with BINARY collation. Read-only, on the caller's
// connection and thread; SQLite failures come back classified as engine-issued.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/table_declaration.h"
#include "sqlite/schema_rows.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

struct ForeignKeyTerm {
  std::int64_t seq = 0;
  std::string from;
  std::optional<std::string> to;  // absent when the foreign key names no parent columns
};

// The pragma_foreign_key_list rows of one foreign-key id.
struct ForeignKeyDefinition {
  std::int64_t id = 0;
  std::string parent_table;
  std::string on_update;
  std::string on_delete;
  std::string match;
  std::vector<ForeignKeyTerm> terms;
};

using ForeignKeyDefinitions = std::map<std::int64_t, ForeignKeyDefinition>;

// The rules for one child table, with its parents looked up in `tables` (same logical
// database, name equal ignoring ASCII case); for a Sharded child they end with the
// unique-index rules. One form per table list: the validated catalog and a provisioning's
// declarations.
Status check_foreign_key_schema(SqliteConnection& connection, const TableCatalogEntry& child,
                                std::span<const TableCatalogEntry> tables);
Status check_foreign_key_schema(SqliteConnection& connection, const TableDeclaration& child,
                                std::span<const TableDeclaration> tables);

// Adds one row to the definitions of `child_table`. A row whose parent, actions or MATCH
// differ (ASCII case ignored) from the first row of its id is DataCorruption.
Status add_foreign_key_row(std::string_view child_table, ForeignKeyDefinitions& definitions, ForeignKeyListRow row);

// Sorts the terms by seq, which must then run 0, 1, 2, ... (else DataCorruption).
Status check_foreign_key_term_order(std::string_view child_table, ForeignKeyDefinition& definition);

// Fills absent parent columns from the parent's primary key, in key order.
Status read_primary_key_columns(SqliteConnection& connection, std::string_view child_table,
                                ForeignKeyDefinition& definition);

Status check_foreign_key_placement(std::string_view child_table, std::int64_t foreign_key_id,
                                   const TablePlacement& child_placement, GeneratedIdPolicy child_policy,
                                   const TablePlacement& parent_placement, GeneratedIdPolicy parent_policy,
                                   const ForeignKeyDefinition& definition);

// For a foreign key through which the child's shard key follows its parent.
Status check_foreign_key_actions(std::string_view child_table, std::int64_t foreign_key_id,
                                 std::string_view child_shard_key, const ForeignKeyDefinition& definition);

// Makes SQLite resolve the foreign-key schema around the table (EXPLAIN DELETE, never stepped).
Status probe_foreign_key_statement(SqliteConnection& connection, std::string_view table);

Status check_unique_indexes(SqliteConnection& connection, std::string_view table, std::string_view shard_key);

// FailedPrecondition "foreign key {id} on table {table} {reason}".
EngineError foreign_key_error(std::string_view table, std::int64_t foreign_key_id, std::string_view reason);

}  // namespace quorvel
