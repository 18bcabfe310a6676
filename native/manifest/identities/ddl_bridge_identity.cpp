/*
 * Derives the generated-table DDL identity digest from a dialect and source SQL, and builds and
 * compares the Sharded, native-range table declaration that a bridge row describes. The identity
 * checks the SQL against the migration limits before hashing anything, so SQL that breaks those
 * limits yields an error, never a digest.
 */
#include "manifest/identities/ddl_bridge_identity.h"

#include "common/domains.h"
#include "manifest/identities/identity_stream.h"
#include "manifest/identities/migration_identity.h"

namespace quorvel {

using identity_stream::absorb_le;

Result<Digest> generated_table_ddl_identity(std::uint8_t dialect_code, std::string_view source_sql) {
  Status limits = validate_schema_migration_sql(source_sql);
  if (!limits.ok()) {
    const EngineError& cause = limits.error();
    // Keeps the validator's error kind and attaches its error as the source; only the message
    // changes.
    return EngineError(cause.kind(), "generated-table source SQL violates its storage limits",
                       cause.as_source());
  }
  Blake3Hasher hasher;
  hasher.update_domain(domains::kGeneratedTableDdlV1);
  absorb_le<std::uint32_t>(hasher, 1);
  // The stored dialect is an 8-bit sum, widened afterwards.
  absorb_le<std::uint64_t>(hasher, static_cast<std::uint8_t>(dialect_code + 1));
  absorb_le<std::uint32_t>(hasher, 1);
  absorb_le<std::uint64_t>(hasher, source_sql.size());
  hasher.update(source_sql);
  return hasher.finalize();
}

Result<TableDeclaration> validate_ddl_bridge_declaration(std::uint64_t database_id,
                                                         std::string table_name,
                                                         std::string generated_column) {
  QV_RETURN_IF_ERROR(validate_catalog_identifier(generated_column));
  QV_ASSIGN_OR_RETURN(
      TableDeclaration declaration,
      new_table_declaration(database_id, std::move(table_name),
                            TablePlacement::sharded(generated_column, ShardKeyType::Int64)));
  return generated_id_column_rules(
      std::move(declaration), GeneratedIdPart{GeneratedIdPolicy::NativeRangeV1, std::move(generated_column)});
}

bool ddl_declaration_matches(const TableDeclaration& a, const TableDeclaration& b) noexcept {
  if (a.database_id != b.database_id || a.table_name != b.table_name ||
      a.placement.kind != b.placement.kind || a.generated_id_policy != b.generated_id_policy) {
    return false;
  }
  // The kinds are equal past the first check, so testing a's is_sharded covers both; the shard key
  // fields and the generated column are compared only when they apply.
  if (a.placement.is_sharded() && (a.placement.shard_key_column != b.placement.shard_key_column ||
                                   a.placement.shard_key_type != b.placement.shard_key_type)) {
    return false;
  }
  return a.generated_id_policy == GeneratedIdPolicy::None || a.generated_column == b.generated_column;
}

}  // namespace quorvel
