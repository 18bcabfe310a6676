/*
 * Checks a schema migration's SQL text against the size and NUL-byte limits, then derives its
 * identity as the plain BLAKE3 digest of those exact bytes. Any byte change, including whitespace,
 * gives a different id.
 */
#include "manifest/identities/migration_identity.h"

#include <string>

namespace quorvel {

Status validate_schema_migration_sql(std::string_view sql) {
  if (sql.empty()) return EngineError::invalid_argument("schema migration SQL cannot be empty");
  // Exactly 65536 bytes still passes; 65537 fails.
  if (sql.size() > kMaxSchemaMigrationSqlBytes) {
    return EngineError::invalid_argument("schema migration SQL exceeds the " +
                                         std::to_string(kMaxSchemaMigrationSqlBytes) +
                                         "-byte limit");
  }
  if (sql.find('\0') != std::string_view::npos) {
    return EngineError::invalid_argument("schema migration SQL cannot contain a NUL byte");
  }
  return ok_status();
}

Result<Digest> schema_migration_id(std::string_view sql) {
  QV_RETURN_IF_ERROR(validate_schema_migration_sql(sql));
  return blake3_digest(sql);
}

}  // namespace quorvel
