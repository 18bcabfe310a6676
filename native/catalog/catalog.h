// The validated catalog records the engine plans and routes with (logical databases, tables,
// routing configuration) and their lookups, plus the catalog identifier rule. The manifest
// readers build these once per validation; afterwards they are immutable, but for the schema
// generation (atomic, see SchemaGeneration), and read without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/generated_id.h"
#include "common/result.h"
#include "common/shard_types.h"

namespace quorvel {

// In-memory shard-key type; the manifest stores the code plus 1. None (3) belongs to query
// analysis and never comes out of the catalog.
enum class ShardKeyType : std::uint8_t {
  Int64 = 0,
  Text = 1,
  Blob = 2,
  None = 3,
};

// The manifest stores these codes.
enum class TablePlacementKind : std::uint8_t {
  Sharded = 1,
  Global = 2,
  Catalog = 3,
};

struct TablePlacement {
  TablePlacementKind kind = TablePlacementKind::Global;
  std::string shard_key_column;                    // Sharded only, else empty
  ShardKeyType shard_key_type = ShardKeyType::None;  // Sharded only, else None

  static TablePlacement sharded(std::string column, ShardKeyType type) {
    return TablePlacement{TablePlacementKind::Sharded, std::move(column), type};
  }
  static TablePlacement global() { return TablePlacement{TablePlacementKind::Global, {}, ShardKeyType::None}; }
  static TablePlacement catalog() { return TablePlacement{TablePlacementKind::Catalog, {}, ShardKeyType::None}; }
  bool is_sharded() const noexcept { return kind == TablePlacementKind::Sharded; }
  bool operator==(const TablePlacement&) const = default;
};

struct LogicalDatabase {
  std::int64_t database_id = 0;
  std::string database_name;
  bool operator==(const LogicalDatabase&) const = default;
};

// One registered table of the catalog; the planning code's term for it is "catalog table".
struct TableCatalogEntry {
  std::int64_t table_id = 0;
  std::int64_t database_id = 0;
  std::string table_name;
  TablePlacement placement;
  GeneratedIdPolicy generated_id_policy = GeneratedIdPolicy::None;
  std::string generated_column;  // equals the shard-key column whenever a policy is set
  bool operator==(const TableCatalogEntry&) const = default;
};

// A catalog's schema generation, 0 to 2147483647. A migration advances a live catalog's
// generation in place while requests read it, so every access, copies included, is atomic.
class SchemaGeneration {
 public:
  SchemaGeneration(std::uint64_t value = 0) noexcept : value_(value) {}
  SchemaGeneration(const SchemaGeneration& other) noexcept : value_(other.load()) {}
  SchemaGeneration& operator=(const SchemaGeneration& other) noexcept {
    value_.store(other.load());
    return *this;
  }

  std::uint64_t load() const noexcept { return value_.load(); }
  // Moves the generation from `expected` to `desired`; false, with `expected` set to the
  // generation found, when it was not at `expected`.
  bool advance(std::uint64_t& expected, std::uint64_t desired) noexcept {
    return value_.compare_exchange_strong(expected, desired);
  }
  bool operator==(const SchemaGeneration& other) const noexcept { return load() == other.load(); }

 private:
  std::atomic<std::uint64_t> value_;
};

struct SchemaCatalogConfiguration {
  SchemaGeneration schema_generation;
  std::int64_t default_database_id = 1;
  std::uint32_t identifier_encoding_version = 1;
  bool operator==(const SchemaCatalogConfiguration&) const = default;
};

// Databases in ascending id; tables in ascending (database id, table name bytes, table id).
// Lookups below rely on both orders.
struct LogicalCatalog {
  SchemaCatalogConfiguration schema;
  std::vector<LogicalDatabase> databases;
  std::vector<TableCatalogEntry> tables;
  bool operator==(const LogicalCatalog&) const = default;
};

// The `quorvel_routing` row; the manifest admits only 1 in each field.
struct RoutingConfiguration {
  std::uint64_t map_generation = 1;
  std::uint32_t hash_version = 1;
  std::uint32_t key_encoding_version = 1;
  std::uint32_t bucket_algorithm_version = 1;
  bool operator==(const RoutingConfiguration&) const = default;
};

// The routing catalog: shard count, routing configuration and bucket map.
struct ShardCatalog {
  std::uint16_t shard_count = 0;
  RoutingConfiguration routing;
  VirtualBucketTable buckets;
  bool operator==(const ShardCatalog&) const = default;
};

// The validated catalog the storage root publishes and the engine reads.
struct ManifestCatalog {
  ShardCatalog routing_catalog;
  LogicalCatalog logical;
  std::vector<std::int64_t> native_range_tables;  // ascending table ids with an active policy
  std::vector<std::int64_t> hilo_tables;
  std::optional<AllocationOwnerMap> allocation_owners;
};

// The catalog's schema generation, read atomically: live catalogs advance it in place.
inline std::uint64_t read_schema_generation(const ManifestCatalog& catalog) noexcept {
  return catalog.logical.schema.schema_generation.load();
}

// The catalog identifier rule: 1 to 63 bytes of [a-z0-9_], first byte [a-z_], and neither
// "quorvel" nor a name beginning "quorvel_" or "sqlite_".
bool is_catalog_identifier(std::string_view name) noexcept;
Status validate_catalog_identifier(std::string_view name);
inline constexpr std::string_view kCatalogIdentifierMessage =
    "catalog identifiers must be 1 to 63 bytes of lowercase ASCII, start with a letter or "
    "underscore, and not use a reserved prefix";

// Bisection over the id-ordered database list; null when absent.
const LogicalDatabase* find_logical_database(std::span<const LogicalDatabase> databases,
                                             std::int64_t database_id) noexcept;

// The catalog's default database; a validated catalog always has it (InvariantFailure if not).
const LogicalDatabase& default_logical_database(const LogicalCatalog& catalog);

// Looks a table up by database and table name; both must be catalog identifiers.
// Null when either the database or the table does not exist.
Result<const TableCatalogEntry*> resolve_catalog_table(const LogicalCatalog& catalog,
                                                       std::string_view database_name,
                                                       std::string_view table_name);

}  // namespace quorvel
