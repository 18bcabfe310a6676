// TableDeclaration: one table a table provisioning (or the generated-table DDL bridge) asks
// the catalog to register, with its two checked constructors and comparisons.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "catalog/catalog.h"
#include "catalog/generated_id.h"
#include "common/result.h"

namespace quorvel {

struct TableDeclaration {
  std::uint64_t database_id = 0;
  std::string table_name;  // a catalog identifier
  TablePlacement placement;
  GeneratedIdPolicy generated_id_policy = GeneratedIdPolicy::None;
  std::string generated_column;  // empty without a policy
  bool operator==(const TableDeclaration&) const = default;
};

// The generated-ID part of a declaration: no policy, or a policy on one column.
struct GeneratedIdPart {
  GeneratedIdPolicy policy = GeneratedIdPolicy::None;
  std::string column;
};

// A declaration without a generated-ID policy; the table name must be a catalog identifier.
Result<TableDeclaration> new_table_declaration(std::uint64_t database_id, std::string table_name,
                                               TablePlacement placement);

// Attaches a policy: it needs Sharded placement, an Int64 shard key, and the generated column
// to be the shard key. A part without a policy leaves the declaration unchanged.
Result<TableDeclaration> generated_id_column_rules(TableDeclaration declaration,
                                                   GeneratedIdPart part);

// Canonical order of a declaration list: database id, then table-name bytes (prefix first).
bool declaration_precedes(const TableDeclaration& a, const TableDeclaration& b) noexcept;

// Same length and, position by position, the same database, name, placement, policy and column.
bool declarations_equal(std::span<const TableDeclaration> declarations,
                        std::span<const TableCatalogEntry> tables) noexcept;

}  // namespace quorvel
