/*
 * Builds and checks table declarations. new_table_declaration validates the name and starts with
 * no generated-ID policy, and generated_id_column_rules may then attach a policy after checking
 * the placement. Each of these takes its input by value and returns either the updated copy or an
 * invalid-argument error. The two comparisons give the canonical list order and test a declaration
 * list against catalog entries position by position.
 */
#include "manifest/table_declaration.h"

#include <string_view>

namespace quorvel {

Result<TableDeclaration> new_table_declaration(std::uint64_t database_id, std::string table_name,
                                               TablePlacement placement) {
  QV_RETURN_IF_ERROR(validate_catalog_identifier(table_name));
  return TableDeclaration{database_id, std::move(table_name), std::move(placement),
                          GeneratedIdPolicy::None, {}};
}

Result<TableDeclaration> generated_id_column_rules(TableDeclaration declaration,
                                                   GeneratedIdPart part) {
  // A part with policy None returns the declaration unchanged even if its column is non-empty, so
  // generated_column stays empty.
  if (part.policy == GeneratedIdPolicy::None) return declaration;
  const std::string policy(generated_id_policy_name(part.policy));
  const TablePlacement& placement = declaration.placement;
  if (!placement.is_sharded()) {
    return EngineError::invalid_argument(policy + " generated IDs require Sharded table placement");
  }
  if (placement.shard_key_type != ShardKeyType::Int64) {
    return EngineError::invalid_argument(policy + " generated IDs require an Int64 shard key, but table shard key " +
                                         placement.shard_key_column + " has a different type");
  }
  // This is an exact string comparison, so a column name that differs from the shard key only in
  // letter case is rejected.
  if (part.column != placement.shard_key_column) {
    return EngineError::invalid_argument(policy + " generated column " + part.column +
                                         " must be the table shard key " + placement.shard_key_column);
  }
  declaration.generated_id_policy = part.policy;
  declaration.generated_column = std::move(part.column);
  return declaration;
}

bool declaration_precedes(const TableDeclaration& a, const TableDeclaration& b) noexcept {
  if (a.database_id != b.database_id) return a.database_id < b.database_id;
  // Names compare as bytes, so within one database "ab" precedes "abc" and both precede "b".
  return std::string_view(a.table_name) < std::string_view(b.table_name);
}

bool declarations_equal(std::span<const TableDeclaration> declarations,
                        std::span<const TableCatalogEntry> tables) noexcept {
  if (declarations.size() != tables.size()) return false;
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const TableDeclaration& declaration = declarations[i];
    const TableCatalogEntry& table = tables[i];
    // A negative catalog id never matches. Testing it before the cast keeps -1 from becoming
    // 18446744073709551615 and matching a declaration with that id.
    if (table.database_id < 0 ||
        declaration.database_id != static_cast<std::uint64_t>(table.database_id) ||
        declaration.table_name != table.table_name || declaration.placement != table.placement ||
        declaration.generated_id_policy != table.generated_id_policy) {
      return false;
    }
    // The column is compared only when a policy is set, because the check above already made both
    // policies equal. With None, both columns are ignored.
    if (declaration.generated_id_policy != GeneratedIdPolicy::None &&
        declaration.generated_column != table.generated_column) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvel
