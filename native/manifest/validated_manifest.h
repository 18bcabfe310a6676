// The records a manifest validation produces and the storage open, the journals and the
// DDL bridge pass around: ValidatedManifest with its integrity metadata, shard layout,
// schema-migration record, provisioning journal and DDL bridge. Plain owned values, built on
// the validating thread and handed over whole; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/generated_id.h"
#include "common/blake3.h"
#include "manifest/table_declaration.h"

namespace quorvel {

// In memory the stored code minus 1.
enum class DatabaseIntegrityState : std::uint8_t {
  Unverified = 0,
  Ready = 1,
  Migrating = 2,
  Degraded = 3,
};

// The code the manifest stores: 1 Unverified, 2 Ready, 3 Migrating, 4 Degraded.
constexpr std::int64_t stored_code(DatabaseIntegrityState state) noexcept {
  return static_cast<std::int64_t>(state) + 1;
}

struct IntegrityMetadata {
  DatabaseIntegrityState database_state = DatabaseIntegrityState::Unverified;
  std::optional<Digest> committed_schema_digest;
  std::optional<Digest> target_schema_digest;
  bool operator==(const IntegrityMetadata&) const = default;
};

// Held as stored.
enum class ShardLayoutState : std::uint8_t {
  Creating = 1,
  Adopting = 2,
  Ready = 3,
};

// The code the manifest stores: 1 Creating, 2 Adopting, 3 Ready.
constexpr std::int64_t stored_code(ShardLayoutState state) noexcept { return static_cast<std::int64_t>(state); }

using ShardLayoutId = std::array<std::uint8_t, 16>;

struct ShardLayout {
  ShardLayoutState layout_state = ShardLayoutState::Creating;
  ShardLayoutId layout_id{};
  std::int64_t shard_application_id = 0;  // QVSH after validation
  std::uint32_t shard_metadata_version = 0;  // 1 after validation
  bool operator==(const ShardLayout&) const = default;
};

// Internal: the validation of a current manifest came back without its shard layout.
inline constexpr char kShardLayoutOmitted[] = "current manifest validation omitted its physical shard layout";

// In memory 0 Active, 1 Complete; stored as 1 and 2.
enum class SchemaMigrationState : std::uint8_t {
  Active = 0,
  Complete = 1,
};

// The code the manifest stores: 1 Active, 2 Complete.
constexpr std::int64_t stored_code(SchemaMigrationState state) noexcept {
  return static_cast<std::int64_t>(state) + 1;
}

// One validated row of the schema-migration journal. Its identity is the two generations,
// the migration id, the SQL bytes and the shard count; progress and state are not part of it.
struct SchemaMigrationRecord {
  std::uint64_t target_generation = 0;  // 1 to 2147483647
  std::uint64_t source_generation = 0;  // target - 1
  Digest migration_id{};                // BLAKE3 of sql_text
  std::string sql_text;                 // 1 to 65536 bytes, no NUL
  std::uint16_t shard_count = 0;
  std::uint16_t next_shard = 0;  // shards below it are at the target generation
  SchemaMigrationState state = SchemaMigrationState::Active;
  bool operator==(const SchemaMigrationRecord&) const = default;
};

// The table-provisioning journal while a provisioning runs.
struct TableProvisioningJournal {
  std::vector<TableDeclaration> declarations;  // canonical order, ordinals 0, 1, ...
  Digest provisioning_id{};
  Digest committed_schema_digest{};
  std::uint16_t shard_count = 0;
  std::uint16_t next_shard = 0;  // 0 to shard_count
  bool operator==(const TableProvisioningJournal&) const = default;
};

// In memory 0, 1, 2; stored as 1, 2, 3.
enum class GeneratedTableDdlState : std::uint8_t {
  Requested = 0,
  Provisioning = 1,
  Complete = 2,
};

// The code the manifest stores: 1 Requested, 2 Provisioning, 3 Complete.
constexpr std::int64_t stored_code(GeneratedTableDdlState state) noexcept {
  return static_cast<std::int64_t>(state) + 1;
}

// The validated generated-table DDL bridge. Requested carries none of the three optional
// fields; Provisioning the two digests; Complete all three.
struct GeneratedTableDdlBridge {
  std::uint8_t source_dialect = 0;  // the SQL pipeline's dialect code, 0 to 2
  std::string source_sql;
  Digest logical_id{};
  std::string physical_sql;
  Digest physical_migration_id{};
  TableDeclaration declaration;
  GeneratedTableDdlState state = GeneratedTableDdlState::Requested;
  std::optional<Digest> provisioning_id;
  std::optional<Digest> provisioning_schema_digest;
  std::optional<std::int64_t> table_id;
  bool operator==(const GeneratedTableDdlBridge&) const = default;
};

// What one validation of a versioned manifest found. A member is present only when the
// validated version has its tables (the version each appears in is noted).
struct ValidatedManifest {
  std::uint16_t shard_count = 0;                     // 2
  std::optional<ShardCatalog> routing_catalog;       // 3
  std::optional<LogicalCatalog> logical_catalog;     // 4
  std::optional<ShardLayout> shard_layout;           // 5
  std::optional<SchemaMigrationRecord> active_schema_migration;  // 6
  std::optional<IntegrityMetadata> integrity;        // 7
  std::optional<AllocationOwnerMap> allocation_owners;  // 9
  std::vector<std::int64_t> native_range_tables;     // 10, ascending
  std::optional<TableProvisioningJournal> table_provisioning;  // 10
  std::vector<std::int64_t> hilo_tables;             // 11, ascending
  std::optional<GeneratedTableDdlBridge> ddl_bridge;  // 12
};

}  // namespace quorvel
