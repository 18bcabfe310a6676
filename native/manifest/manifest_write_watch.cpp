/*
 * Records SQLite's data_version and later compares a fresh reading with it, to tell whether
 * another connection committed to the manifest in between.
 */
#include "manifest/manifest_write_watch.h"

#include "manifest/manifest_transaction.h"
#include "sqlite/pragma_access.h"

namespace quorvel {

Result<ManifestWriteMark> mark_manifest_writes(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(const std::int64_t version, read_pragma<std::int64_t>(connection, "data_version"));
  return ManifestWriteMark{version};
}

Result<bool> manifest_written_elsewhere_since(SqliteConnection& connection, ManifestWriteMark mark) {
  // Reading inside BEGIN IMMEDIATE waits out any other writer's lock, so a commit that writer
  // finishes is seen. The empty transaction is then committed.
  QV_ASSIGN_OR_RETURN(ManifestTransaction transaction, ManifestTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(const std::int64_t version, read_pragma<std::int64_t>(connection, "data_version"));
  QV_RETURN_IF_ERROR(transaction.commit());
  return version != mark.data_version;
}

}  // namespace quorvel
