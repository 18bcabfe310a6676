// The manifest file's identity: PRAGMA application_id and PRAGMA user_version as the
// connection sees them inside the caller's transaction. One thread per connection.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

struct ManifestIdentity {
  std::int64_t application_id = 0;  // QVMF once stamped, 0 before
  std::int64_t user_version = 0;    // the manifest schema version
  bool operator==(const ManifestIdentity&) const = default;
};

// Reads application_id, then user_version; a failure follows the manifest read-failure
// rule with "failed to read manifest application ID" or "failed to read manifest schema
// version".
Result<ManifestIdentity> read_manifest_identity(SqliteConnection& connection);

}  // namespace quorvel
