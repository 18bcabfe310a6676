#include "manifest/format/file_identity.h"

#include "manifest/errors.h"
#include "sqlite/pragma_access.h"

namespace quorvel {

Result<ManifestIdentity> read_manifest_identity(SqliteConnection& connection) {
  ManifestIdentity identity;
  QV_ASSIGN_OR_RETURN(identity.application_id,
                      with_read_context(read_pragma<std::int64_t>(connection, "application_id"),
                                        "failed to read manifest application ID"));
  // A failure on the first read returns before this second read is attempted.
  QV_ASSIGN_OR_RETURN(identity.user_version,
                      with_read_context(read_pragma<std::int64_t>(connection, "user_version"),
                                        "failed to read manifest schema version"));
  return identity;
}

}  // namespace quorvel
