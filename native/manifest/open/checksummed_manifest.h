// The common core of the validators of manifest versions 7 to 12: it first proves that the
// manifest is the one its semantic checksum describes, then validates the routing and
// logical catalogs, the shard layout, the schema-migration journal and the integrity row.
// Reads only, on the caller's connection inside the caller's transaction.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "manifest/format/structure.h"
#include "manifest/format/table_form.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// What one checksummed schema version expects.
struct ChecksummedManifestExpectation {
  const ManifestTableForm* fence = nullptr;          // quorvel_metadata of the version
  std::span<const ExpectedObject> expected_objects;  // in inventory order
  std::uint32_t schema_version = 0;
  std::uint32_t checksum_version = 0;
  bool generated_ids_present = false;                // quorvel_generated_ids is joined
};

// The expectation of `schema_version` (7 to 12); InvariantFailure outside that range.
ChecksummedManifestExpectation checksummed_manifest_expectation(std::uint32_t schema_version);

// Returns the shard count, routing and logical catalogs, shard layout, active schema
// migration and integrity metadata; the later members are left for the version validators.
Result<ValidatedManifest> validate_checksummed_manifest(SqliteConnection& connection,
                                                        std::uint16_t requested_shard_count,
                                                        const ManifestObjectInventory& inventory,
                                                        const ChecksummedManifestExpectation& expectation);

}  // namespace quorvel
