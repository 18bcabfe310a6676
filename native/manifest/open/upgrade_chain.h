// The manifest upgrade chain: one entry per schema version from 2 to 12, naming the capability
// that version adds, the step that writes it over the version before, and the validator of
// the version it reaches. The open, the fresh-manifest initializer and the tests walk this one
// table. Immutable static data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "manifest/open/initializers.h"
#include "manifest/open/validators.h"

namespace quorvel {

struct ManifestMigration {
  std::string_view capability;
  ManifestStep step;
  ManifestValidator validator;  // of to_version
  std::uint32_t from_version;
  std::uint32_t to_version;
};

// 1 -> 2 up to 11 -> 12, in order.
inline constexpr ManifestMigration kManifestMigrations[] = {
    {"typed_manifest_and_downgrade_fence", upgrade_manifest_to_v2, validate_manifest_v2, 1, 2},
    {"durable_shard_catalog", upgrade_manifest_to_v3, validate_manifest_v3, 2, 3},
    {"logical_database_and_table_catalog", upgrade_manifest_to_v4, validate_manifest_v4, 3, 4},
    {"validated_physical_shard_layout", upgrade_manifest_to_v5, validate_manifest_v5, 4, 5},
    {"application_schema_migration_journal", upgrade_manifest_to_v6, validate_manifest_v6, 5, 6},
    {"checksummed_integrity_state", upgrade_manifest_to_v7, validate_manifest_v7, 6, 7},
    {"authoritative_table_catalog", upgrade_manifest_to_v8, validate_manifest_v8, 7, 8},
    {"generated_id_policies_and_allocation_owners", upgrade_manifest_to_v9, validate_manifest_v9, 8, 9},
    {"native_id_activation_and_table_provisioning", upgrade_manifest_to_v10, validate_manifest_v10, 9, 10},
    {"durable_hilo_v1_block_leases", upgrade_manifest_to_v11, validate_manifest_v11, 10, 11},
    {"durable_generated_table_ddl_bridge", upgrade_manifest_to_v12, validate_manifest_v12, 11, 12},
};

// The entry of `chain` that reaches `version`, or null when none does.
const ManifestMigration* migration_to(std::span<const ManifestMigration> chain, std::int64_t version) noexcept;
// The entry of `chain` that starts at `version`, or null when none does.
const ManifestMigration* migration_from(std::span<const ManifestMigration> chain, std::uint32_t version) noexcept;

}  // namespace quorvel
