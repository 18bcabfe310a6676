// The per-version manifest validators (versions 2 to 12) and their shared pieces: the shard
// catalog check and the two existence probes. A validator holds a manifest to the exact
// objects, columns and CREATE texts of its version and runs every table reader; it returns
// the ValidatedManifest or the first error. Reads only, on the caller's connection inside the
// caller's transaction; no state between calls.
#pragma once

#include <cstdint>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/format/structure.h"
#include "manifest/format/table_form.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// A validator: the connection, the shard count the root was opened with, and the object
// inventory read in the same transaction.
using ManifestValidator = Result<ValidatedManifest> (*)(SqliteConnection& connection,
                                                        std::uint16_t requested_shard_count,
                                                        const ManifestObjectInventory& inventory);

Result<ValidatedManifest> validate_manifest_v2(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v3(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v4(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v5(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v6(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v7(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v8(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v9(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v10(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v11(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);
Result<ValidatedManifest> validate_manifest_v12(SqliteConnection&, std::uint16_t, const ManifestObjectInventory&);

// The five shard-catalog tables (structure, then rows) with the fence of `version`.
Result<ShardCatalog> validate_shard_catalog(SqliteConnection& connection,
                                            std::uint16_t requested_shard_count,
                                            std::uint32_t version, const ManifestTableForm& fence);

// The common body of versions 7 and 8.
Result<ValidatedManifest> validate_integrity_manifest(SqliteConnection& connection,
                                                      std::uint16_t requested_shard_count,
                                                      const ManifestObjectInventory& inventory,
                                                      std::uint32_t version);

// Whether the tables hold any row; failures come back unmapped (the caller adds context).
Result<bool> schema_migrations_exist(SqliteConnection& connection);
Result<bool> provisioning_declarations_exist(SqliteConnection& connection);

}  // namespace quorvel
