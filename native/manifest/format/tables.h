// The current (version 12) manifest tables: their CREATE texts and expected columns, the
// allocation-owner index, the expected object list of every version and the initial bucket
// map. Older table forms live in legacy_tables.h. Static data, no locking.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/shard_types.h"
#include "manifest/format/table_form.h"

namespace quorvel {

// PRAGMA application_id of a manifest ("QVMF") and of a shard file ("QVSH").
inline constexpr std::int64_t kManifestApplicationId = 0x51564D46;
inline constexpr std::int64_t kShardApplicationId = 0x51565348;
inline constexpr std::uint32_t kCurrentManifestVersion = 12;

extern const ManifestTableForm kManifestTable;             // quorvel_manifest
extern const ManifestTableForm kRoutingTable;              // quorvel_routing
extern const ManifestTableForm kPhysicalShardsTable;       // quorvel_physical_shards
extern const ManifestTableForm kVirtualBucketsTable;       // quorvel_virtual_buckets
extern const ManifestTableForm kLogicalDatabasesTable;     // quorvel_logical_databases
extern const ManifestTableForm kSchemaCatalogTable;        // quorvel_schema_catalog, version-6 form
extern const ManifestTableForm kTablesTable;               // quorvel_tables
extern const ManifestTableForm kShardLayoutTable;          // quorvel_shard_layout
extern const ManifestTableForm kSchemaMigrationsTable;     // quorvel_schema_migrations
extern const ManifestTableForm kIntegrityTable;            // quorvel_integrity
extern const ManifestTableForm kGeneratedIdsTable;         // quorvel_generated_ids, version-10 form
extern const ManifestTableForm kAllocationOwnersTable;     // quorvel_allocation_owners, version-10 form
extern const ManifestTableForm kTableProvisioningTable;    // quorvel_table_provisioning
extern const ManifestTableForm kProvisioningDeclarationsTable;  // ..._declarations
extern const ManifestTableForm kHiloLeasesTable;           // quorvel_hilo_leases
extern const ManifestTableForm kGeneratedTableDdlTable;    // quorvel_generated_table_ddl

inline constexpr std::string_view kOneActiveOwnerPerShardIndex = "quorvel_one_active_owner_per_shard";
extern const std::string_view kOneActiveOwnerPerShardIndexSql;

// The schema objects of a manifest of `version` (2 to 12), sorted by type, then name,
// bytewise — the order of the object inventory. Throws InvariantFailure outside 2..12.
std::span<const ExpectedObject> expected_manifest_objects(std::uint32_t version);

// Physical shard of `bucket` in the generation-1 contiguous map over `shard_count` shards
// (2 to 64): the first 4096 mod n shards hold one bucket more than the others.
constexpr ShardIndex initial_bucket_shard(std::uint32_t bucket, std::uint32_t shard_count) {
  const std::uint32_t per_shard = kVirtualBucketCount / shard_count;
  const std::uint32_t larger = kVirtualBucketCount % shard_count;
  const std::uint32_t split = larger * (per_shard + 1);
  if (bucket < split) return static_cast<ShardIndex>(bucket / (per_shard + 1));
  return static_cast<ShardIndex>(larger + (bucket - split) / per_shard);
}

}  // namespace quorvel
