#include "storage/foreign_key_rules.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "sqlite/pragma_access.h"
#include "sqlite/sqlite_error_classification.h"
#include "sqlite/text_column.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

// Each row is one column pair of one foreign key; ?1 is the child table name.
constexpr std::string_view kForeignKeyListSql =
    "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, \"match\" FROM pragma_foreign_key_list(?1) "
    "ORDER BY id, seq";
// pk holds each column's 1-based position in the primary key and 0 for other columns, so this
// yields the key columns in key order.
constexpr std::string_view kPrimaryKeyColumnsSql = "SELECT name FROM pragma_table_xinfo(?1) WHERE pk <> 0 ORDER BY pk";
// origin is "pk" for the index behind a PRIMARY KEY constraint, "u" for a UNIQUE constraint and
// "c" for CREATE INDEX.
constexpr std::string_view kUniqueIndexesSql =
    "SELECT name, origin FROM pragma_index_list(?1) WHERE \"unique\" <> 0 ORDER BY seq";
constexpr std::string_view kIndexKeyColumnsSql =
    "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno";
// Only the first primary-key column; used when no unique index has origin "pk".
constexpr std::string_view kFirstPrimaryKeyColumnSql =
    "SELECT name FROM pragma_table_xinfo(?1) WHERE pk <> 0 ORDER BY pk LIMIT 1";

std::string text(std::string_view view) { return std::string(view); }

// Folds every row into definitions keyed by foreign-key id; a table without foreign keys yields an
// empty map.
Result<ForeignKeyDefinitions> read_foreign_key_definitions(SqliteConnection& connection, std::string_view table) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kForeignKeyListSql));
  QV_RETURN_IF_ERROR(statement.bind_all({SqliteBinding(SqliteTextRef{table})}));
  ForeignKeyDefinitions definitions;
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) return definitions;
    QV_ASSIGN_OR_RETURN(ForeignKeyListRow read, ForeignKeyListRow::read(statement));
    QV_RETURN_IF_ERROR(add_foreign_key_row(table, definitions, std::move(read)));
  }
}

// Only tables with the child's database_id are candidates, names compared ignoring ASCII case; the
// first match wins, and none gives nullptr.
template <typename Table>
const Table* find_parent(std::span<const Table> tables, const Table& child, std::string_view parent_name) {
  for (const Table& table : tables) {
    if (table.database_id == child.database_id && equals_ascii_nocase(table.table_name, parent_name)) return &table;
  }
  return nullptr;
}

template <typename Table>
Status check_schema(SqliteConnection& connection, const Table& child, std::span<const Table> tables) {
  // Without foreign_keys = 1 SQLite would ignore every constraint checked below, so this is an
  // internal error rather than a schema error.
  QV_ASSIGN_OR_RETURN(const std::int64_t enforced, read_pragma<std::int64_t>(connection, "foreign_keys"));
  if (enforced != 1) {
    return EngineError::internal("SQLite foreign-key enforcement is not enabled on a validated shard connection");
  }
  const std::string_view child_table = child.table_name;
  QV_ASSIGN_OR_RETURN(ForeignKeyDefinitions definitions, read_foreign_key_definitions(connection, child_table));
  for (auto& [id, definition] : definitions) {
    // Any MATCH other than NONE, compared ignoring case, stops the check for this foreign key.
    if (!equals_ascii_nocase(definition.match, "NONE")) {
      return foreign_key_error(child_table, id, "uses unsupported MATCH mode " + definition.match);
    }
    QV_RETURN_IF_ERROR(check_foreign_key_term_order(child_table, definition));
    // A parent not found among the registered tables is refused even if SQLite itself knows the
    // table.
    const Table* parent = find_parent(tables, child, definition.parent_table);
    if (parent == nullptr) {
      return foreign_key_error(child_table, id, "references missing authoritative table " + definition.parent_table);
    }
    if (parent->placement.kind == TablePlacementKind::Catalog) {
      return foreign_key_error(child_table, id, "references catalog-only table " + definition.parent_table);
    }
    // After this call every term has a parent column, or the call has failed.
    QV_RETURN_IF_ERROR(read_primary_key_columns(connection, child_table, definition));
    QV_RETURN_IF_ERROR(check_foreign_key_placement(child_table, id, child.placement, child.generated_id_policy,
                                                   parent->placement, parent->generated_id_policy, definition));
  }
  // The probe runs once per child, only after every definition passed and only when at least one
  // foreign key exists.
  if (!definitions.empty()) QV_RETURN_IF_ERROR(probe_foreign_key_statement(connection, child_table));
  // The unique-index rules apply to every Sharded child, with or without foreign keys.
  if (child.placement.is_sharded()) {
    QV_RETURN_IF_ERROR(check_unique_indexes(connection, child_table, child.placement.shard_key_column));
  }
  return ok_status();
}

// Exactly one term carries the child's shard key, exactly one the parent's, and it is the same.
bool maps_shard_key_once(const ForeignKeyDefinition& definition, std::string_view child_key,
                         std::string_view parent_key) {
  int child_hits = 0;
  int parent_hits = 0;
  const ForeignKeyTerm* child_term = nullptr;
  const ForeignKeyTerm* parent_term = nullptr;
  // Example: terms (tenant to tenant, order_id to id) with both shard keys tenant give one hit
  // each on the same term, true; (tenant to id, order_id to tenant) also gives one hit each, but
  // on different terms, false.
  for (const ForeignKeyTerm& term : definition.terms) {
    if (equals_ascii_nocase(term.from, child_key)) {
      ++child_hits;
      child_term = &term;
    }
    if (term.to && equals_ascii_nocase(*term.to, parent_key)) {
      ++parent_hits;
      parent_term = &term;
    }
  }
  return child_hits == 1 && parent_hits == 1 && child_term == parent_term;
}

}  // namespace

// Example: id 2, table orders and reason "uses unsupported MATCH mode FULL" give "foreign key 2 on
// table orders uses unsupported MATCH mode FULL".
EngineError foreign_key_error(std::string_view table, std::int64_t foreign_key_id, std::string_view reason) {
  return EngineError::failed_precondition("foreign key " + std::to_string(foreign_key_id) + " on table " +
                                          text(table) + " " + text(reason));
}

Status add_foreign_key_row(std::string_view child_table, ForeignKeyDefinitions& definitions, ForeignKeyListRow row) {
  // try_emplace creates an empty definition on the first row of an id; later rows only add a term,
  // and only after their shared fields agree with the first row's.
  auto [entry, inserted] = definitions.try_emplace(row.id);
  ForeignKeyDefinition& definition = entry->second;
  if (inserted) {
    definition.id = row.id;
    definition.parent_table = std::move(row.table);
    definition.on_update = std::move(row.on_update);
    definition.on_delete = std::move(row.on_delete);
    definition.match = std::move(row.match);
  } else if (!equals_ascii_nocase(definition.parent_table, row.table) ||
             !equals_ascii_nocase(definition.on_update, row.on_update) ||
             !equals_ascii_nocase(definition.on_delete, row.on_delete) ||
             !equals_ascii_nocase(definition.match, row.match)) {
    return EngineError::data_corruption("foreign-key metadata for table " + text(child_table) + " is inconsistent");
  }
  // Every row, first or later, contributes exactly one term.
  definition.terms.push_back(ForeignKeyTerm{row.seq, std::move(row.from), std::move(row.to)});
  return ok_status();
}

Status check_foreign_key_term_order(std::string_view child_table, ForeignKeyDefinition& definition) {
  // Sorting first lets rows arrive in any order; the seq values must then be exactly 0..n-1, so
  // seqs 0,2 (a gap) or 0,0 (a duplicate) are DataCorruption.
  std::sort(definition.terms.begin(), definition.terms.end(),
            [](const ForeignKeyTerm& a, const ForeignKeyTerm& b) { return a.seq < b.seq; });
  for (std::size_t i = 0; i < definition.terms.size(); ++i) {
    if (definition.terms[i].seq != static_cast<std::int64_t>(i)) {
      return EngineError::data_corruption("foreign-key metadata for table " + text(child_table) +
                                          " has invalid term order");
    }
  }
  return ok_status();
}

Status check_foreign_key_schema(SqliteConnection& connection, const TableCatalogEntry& child,
                                std::span<const TableCatalogEntry> tables) {
  return check_schema(connection, child, tables);
}

Status check_foreign_key_schema(SqliteConnection& connection, const TableDeclaration& child,
                                std::span<const TableDeclaration> tables) {
  return check_schema(connection, child, tables);
}

Status read_primary_key_columns(SqliteConnection& connection, std::string_view child_table,
                                ForeignKeyDefinition& definition) {
  // A term has no parent column when the REFERENCES clause named none; when all terms have one
  // there is nothing to fill.
  const auto explicit_count = std::count_if(definition.terms.begin(), definition.terms.end(),
                                            [](const ForeignKeyTerm& term) { return term.to.has_value(); });
  if (explicit_count == static_cast<std::ptrdiff_t>(definition.terms.size())) return ok_status();
  const std::string between = " from " + text(child_table) + " to " + definition.parent_table;
  // Some terms with and some without a parent column is treated as corrupt metadata rather than a
  // schema choice.
  if (explicit_count != 0) {
    return EngineError::data_corruption("foreign key" + between + " mixes explicit and implicit parent columns");
  }
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(kPrimaryKeyColumnsSql));
  QV_RETURN_IF_ERROR(statement.bind_all({SqliteBinding(SqliteTextRef{definition.parent_table})}));
  // Example: child (a, b) REFERENCES p with PRIMARY KEY (x, y) gives a to x and b to y; if p's key
  // has one column or p reports no key column, the counts differ and the foreign key is refused.
  QV_ASSIGN_OR_RETURN(std::vector<std::string> key_columns, collect_text_column(statement));
  if (key_columns.empty() || key_columns.size() != definition.terms.size()) {
    return EngineError::failed_precondition("foreign key" + between +
                                            " omits referenced columns, but the parent has no matching resolvable "
                                            "primary key");
  }
  // Terms are already in seq order because check_foreign_key_term_order ran first, so the i-th
  // term receives the i-th key column.
  for (std::size_t i = 0; i < key_columns.size(); ++i) definition.terms[i].to = std::move(key_columns[i]);
  return ok_status();
}

Status check_foreign_key_placement(std::string_view child_table, std::int64_t foreign_key_id,
                                   const TablePlacement& child_placement, GeneratedIdPolicy child_policy,
                                   const TablePlacement& parent_placement, GeneratedIdPolicy parent_policy,
                                   const ForeignKeyDefinition& definition) {
  // A Global child may only reference non-Sharded parents; a Sharded child of a Global parent
  // needs the action checks only when its shard key is one of its child columns; a Sharded child
  // of a Sharded parent needs equal key types, the same generated-ID domain and one term mapping
  // key to key. Every other pairing passes.
  const bool parent_sharded = parent_placement.is_sharded();
  if (child_placement.kind == TablePlacementKind::Global) {
    if (parent_sharded) {
      return foreign_key_error(child_table, foreign_key_id, "a Global child cannot reference a Sharded parent");
    }
    return ok_status();
  }
  if (!child_placement.is_sharded()) return ok_status();
  const std::string_view child_key = child_placement.shard_key_column;
  if (parent_placement.kind == TablePlacementKind::Global) {
    const bool carries_key = std::any_of(definition.terms.begin(), definition.terms.end(),
                                         [&](const ForeignKeyTerm& term) { return equals_ascii_nocase(term.from, child_key); });
    if (!carries_key) return ok_status();
    return check_foreign_key_actions(child_table, foreign_key_id, child_key, definition);
  }
  if (!parent_sharded) return ok_status();
  if (child_placement.shard_key_type != parent_placement.shard_key_type) {
    return foreign_key_error(child_table, foreign_key_id, "maps shard keys with different authoritative types");
  }
  // Only whether each side uses NativeRangeV1 is compared, so any two non-native policies count as
  // one domain.
  if ((child_policy == GeneratedIdPolicy::NativeRangeV1) != (parent_policy == GeneratedIdPolicy::NativeRangeV1)) {
    return foreign_key_error(child_table, foreign_key_id,
                             "maps shard keys with different generated-ID routing domains");
  }
  const std::string_view parent_key = parent_placement.shard_key_column;
  // Runs after both type and domain match, so a single key-to-key term also routes child and
  // parent rows alike.
  if (!maps_shard_key_once(definition, child_key, parent_key)) {
    return foreign_key_error(child_table, foreign_key_id,
                             "does not map child shard key " + text(child_key) + " exactly once to parent shard key " +
                                 text(parent_key));
  }
  return check_foreign_key_actions(child_table, foreign_key_id, child_key, definition);
}

// ON UPDATE must be NO ACTION or RESTRICT, so a changed parent key never cascades into the child's
// shard key; ON DELETE CASCADE passes because it deletes child rows, while SET NULL and SET
// DEFAULT would rewrite the key column.
Status check_foreign_key_actions(std::string_view child_table, std::int64_t foreign_key_id,
                                 std::string_view child_shard_key, const ForeignKeyDefinition& definition) {
  if (!equals_ascii_nocase(definition.on_update, "NO ACTION") && !equals_ascii_nocase(definition.on_update, "RESTRICT")) {
    return foreign_key_error(child_table, foreign_key_id,
                             "uses ON UPDATE " + definition.on_update + " on shard key " + text(child_shard_key));
  }
  if (equals_ascii_nocase(definition.on_delete, "SET NULL") || equals_ascii_nocase(definition.on_delete, "SET DEFAULT")) {
    return foreign_key_error(child_table, foreign_key_id,
                             "uses ON DELETE " + definition.on_delete + " on shard key " + text(child_shard_key));
  }
  return ok_status();
}

Status probe_foreign_key_statement(SqliteConnection& connection, std::string_view table) {
  // EXPLAIN and WHERE 0 mean nothing is deleted, but preparing the statement makes SQLite build
  // the table's foreign-key handling, so a schema it cannot resolve fails here.
  Result<SqliteStatement> prepared = connection.prepare("EXPLAIN DELETE FROM " + quote_identifier(table) + " WHERE 0");
  if (prepared.ok()) return ok_status();
  EngineError cause = std::move(prepared).error();
  // Environmental and corruption failures keep their own kind; any other prepare error means
  // SQLite rejects the schema and becomes FailedPrecondition, with the original error kept as the
  // cause.
  switch (cause.kind()) {
    case ErrorKind::PermissionDenied:
    case ErrorKind::ReadOnly:
    case ErrorKind::Busy:
    case ErrorKind::Cancelled:
    case ErrorKind::StorageFull:
    case ErrorKind::OutOfMemory:
    case ErrorKind::StorageUnavailable:
    case ErrorKind::DataCorruption:
      return storage_error_with_cause(cause.kind(), "failed to validate foreign-key schema involving table " + text(table),
                                      std::move(cause));
    default:
      return storage_error_with_cause(ErrorKind::FailedPrecondition,
                                      "foreign-key schema involving table " + text(table) + " cannot be enforced by SQLite",
                                      std::move(cause));
  }
}

Status check_unique_indexes(SqliteConnection& connection, std::string_view table, std::string_view shard_key) {
  QV_ASSIGN_OR_RETURN(SqliteStatement indexes, connection.prepare(kUniqueIndexesSql));
  QV_RETURN_IF_ERROR(indexes.bind_all({SqliteBinding(SqliteTextRef{table})}));
  QV_ASSIGN_OR_RETURN(const std::vector<UniqueIndexRow> unique_indexes, collect_rows<UniqueIndexRow>(indexes));
  QV_ASSIGN_OR_RETURN(SqliteStatement key_columns, connection.prepare(kIndexKeyColumnsSql));
  // Set once any unique index comes from a PRIMARY KEY constraint; that index then covers the
  // primary key and the first-column check below is skipped.
  bool has_primary_key_index = false;
  for (const UniqueIndexRow& index : unique_indexes) {
    has_primary_key_index = has_primary_key_index || index.origin == "pk";
    // One prepared statement serves every index, its binding cleared before each rebind.
    key_columns.clear_bindings();
    QV_RETURN_IF_ERROR(key_columns.bind_all({SqliteBinding(SqliteTextRef{index.name})}));
    QV_ASSIGN_OR_RETURN(const std::vector<IndexKeyColumnRow> columns, collect_rows<IndexKeyColumnRow>(key_columns));
    bool includes_key = false;
    bool binary_key = false;
    for (const IndexKeyColumnRow& column : columns) {
      // Column names are compared byte for byte here, unlike the ASCII-case-insensitive
      // comparisons elsewhere in this file.
      if (column.name != shard_key) continue;
      includes_key = true;
      // A missing collation or any other one, such as NOCASE, leaves binary_key false.
      binary_key = binary_key || (column.coll && equals_ascii_nocase(*column.coll, "BINARY"));
    }
    const std::string named = index.name + " on sharded table " + text(table);
    if (!includes_key) {
      return EngineError::failed_precondition("unique index " + named + " does not include shard key " +
                                              text(shard_key));
    }
    if (!binary_key) {
      return EngineError::failed_precondition("unique index " + named + " must use BINARY collation for shard key " +
                                              text(shard_key));
    }
  }
  if (has_primary_key_index) return ok_status();
  QV_ASSIGN_OR_RETURN(SqliteStatement first_key, connection.prepare(kFirstPrimaryKeyColumnSql));
  QV_RETURN_IF_ERROR(first_key.bind_all({SqliteBinding(SqliteTextRef{table})}));
  QV_ASSIGN_OR_RETURN(const bool has_key, first_key.step());
  if (!has_key) return ok_status();
  QV_ASSIGN_OR_RETURN(const std::string key_column, first_key.read_text(0));
  if (key_column != shard_key) {
    return EngineError::failed_precondition("primary key on sharded table " + text(table) +
                                            " does not include shard key " + text(shard_key));
  }
  return ok_status();
}

}  // namespace quorvel
