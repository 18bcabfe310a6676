// The migration batch on one shard connection and the checks around it: the snapshot of the
// reserved namespace before and after, the batch itself statement by statement under the
// migration authorizer, and the foreign-key check of a trial run. Runs inside the caller's
// shard transaction on the migrating thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// One sqlite_schema row whose name or table name is reserved.
struct ReservedSchemaObject {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
  bool operator==(const ReservedSchemaObject&) const = default;
};

Result<std::vector<ReservedSchemaObject>> snapshot_schema_objects(SqliteConnection& connection);

// PermissionDenied "schema migration attempted to change the reserved Quorvel namespace" when
// the reserved objects differ from `before`.
Status check_reserved_namespace_unchanged(const std::vector<ReservedSchemaObject>& before,
                                          SqliteConnection& connection);

// Runs every statement of `sql` once, as user SQL, under the migration authorizer, which is
// removed again whatever happened.
Status execute_migration_batch(SqliteConnection& connection, std::string_view sql);

// ForeignKeyViolation "schema migration preflight found a foreign-key violation" on any row of
// the main database's foreign-key check. The check is classified as the migration's own SQL:
// it fails (InvalidQuery) on a foreign key the batch declared that SQLite cannot enforce.
Status check_preflight_foreign_keys(SqliteConnection& connection);

}  // namespace quorvel
