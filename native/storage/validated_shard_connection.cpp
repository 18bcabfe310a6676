/*
 * Opens shard connections and checks them against the root's catalog before use. Each path runs
 * the same checks in order. The shard index is checked against the catalog's shard count, and the
 * shard is opened or configured as ready at the catalog's schema generation. Its computed
 * application-schema fingerprint is compared with the coordination's trusted one, then the
 * native-range allocator state is checked. open_validated_shard_connection adds the
 * reserved-object authorizer and marks the database degraded on a DataCorruption result.
 * verify_shards_at_startup instead compares every shard's fingerprint with shard 0's and with the
 * committed digest. It keeps all connections open until each has also passed catalog conformance
 * and the native-range check.
 */
#include "storage/validated_shard_connection.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/authorizer.h"
#include "storage/catalog_conformance.h"
#include "storage/database_degradation.h"
#include "storage/native_range_validation.h"
#include "storage/root_coordination.h"
#include "storage/shard_files.h"
#include "storage/shard_metadata.h"

namespace quorvel {

namespace {


Status check_shard_range(const StorageRoot& root, std::uint16_t shard) {
  // Indices are zero-based: with a shard_count of 4, shards 0 to 3 pass and 4 fails with an
  // internal error rather than a data error.
  if (shard >= root.catalog->routing_catalog.shard_count) {
    return EngineError::internal("shard " + std::to_string(shard) + " is outside the configured range");
  }
  return ok_status();
}

Status check_against_trusted(const StorageRoot& root, SqliteConnection& connection, std::uint16_t shard) {
  QV_ASSIGN_OR_RETURN(ApplicationSchemaFingerprint trusted, trusted_schema_fingerprint(*root.coordination));
  const std::uint64_t generation = read_schema_generation(*root.catalog);
  QV_ASSIGN_OR_RETURN(ApplicationSchemaFingerprint computed,
                      compute_shard_application_schema_fingerprint(connection, generation));
  if (computed == trusted) return ok_status();
  // The generation was read in a statement of its own: another process's migration may have
  // committed on the shard since, and the schema read is then the newer one, not damage.
  QV_ASSIGN_OR_RETURN(const ShardIdentity identity, read_shard_identity(connection));
  // cmp_greater compares the two integers by value even if their signedness differs, so only a
  // strictly higher shard generation is taken as a newer migration.
  if (std::cmp_greater(identity.user_version, generation)) {
    return newer_shard_generation_error(shard);
  }
  // A mismatch at an equal or older generation is treated as corruption, which
  // open_validated_shard_connection turns into a degraded mark.
  return EngineError::data_corruption(kFingerprintMismatch);
}

// The catalog's active native-range tables must have their allocator state on the shard.
Status check_native_range(SqliteConnection& connection, const ManifestCatalog& catalog, std::uint16_t shard) {
  // With no native-range tables there is nothing to validate, even if the owner map is absent.
  if (catalog.native_range_tables.empty()) return ok_status();
  // A catalog that lists native-range tables without an owner map is refused as corrupt before the
  // shard is read.
  if (!catalog.allocation_owners) {
    return EngineError::data_corruption("native_range_v1 catalog is missing its durable allocation-owner map");
  }
  return validate_native_range_allocator(connection, catalog.logical.tables, *catalog.allocation_owners, shard,
                                         std::span<const std::int64_t>(catalog.native_range_tables));
}

Result<SqliteConnection> open_validated_unmarked(const StorageRoot& root, std::uint16_t shard) {
  QV_RETURN_IF_ERROR(check_shard_range(root, shard));
  QV_ASSIGN_OR_RETURN(SqliteConnection connection,
                      open_ready_shard(shard_path(root, shard), shard, read_schema_generation(*root.catalog), root.layout));
  QV_RETURN_IF_ERROR(check_against_trusted(root, connection, shard));
  QV_RETURN_IF_ERROR(check_native_range(connection, *root.catalog, shard));
  // The authorizer is installed only after every check has passed, so the validation queries above
  // run without it; a nonzero code becomes the connection's error.
  if (int rc = set_reserved_object_authorizer(connection.handle()); rc != 0) return connection.fail_code(rc);
  return connection;
}

}  // namespace

std::filesystem::path shard_path(const StorageRoot& root, std::uint16_t shard) {
  return shard_file_path(root.root_path / "shards", shard);
}

Result<SqliteConnection> open_shard_file(const StorageRoot& root, std::uint16_t shard) {
  QV_RETURN_IF_ERROR(check_shard_range(root, shard));
  const std::filesystem::path path = shard_path(root, shard);
  // Fails before any connection is made when require_shard_file refuses the path.
  QV_RETURN_IF_ERROR(require_shard_file(path));
  return open_shard_connection(path);
}

Status validate_shard_connection(const StorageRoot& root, SqliteConnection& connection, std::uint16_t shard) {
  QV_RETURN_IF_ERROR(check_shard_range(root, shard));
  // Same checks as open_validated_unmarked, but on a connection the caller already holds; it
  // installs no authorizer and does not mark the database degraded.
  QV_RETURN_IF_ERROR(configure_ready_shard_connection(connection, shard_path(root, shard), shard,
                                                      read_schema_generation(*root.catalog), root.layout));
  QV_RETURN_IF_ERROR(check_against_trusted(root, connection, shard));
  return check_native_range(connection, *root.catalog, shard);
}

Result<SqliteConnection> open_validated_shard_connection(const StorageRoot& root, std::uint16_t shard) {
  Result<SqliteConnection> opened = open_validated_unmarked(root, shard);
  // Only DataCorruption degrades the database; range, I/O, busy and other failures are returned
  // without marking.
  if (!opened.ok() && opened.error().kind() == ErrorKind::DataCorruption) mark_database_degraded(root);
  return opened;
}

Result<ApplicationSchemaFingerprint> verify_shards_at_startup(const StorageRoot& root,
                                                              const IntegrityMetadata& integrity) {
  // A Migrating state here means recovery left a migration unfinished, and it is refused as
  // corruption before any shard is opened.
  if (integrity.database_state == DatabaseIntegrityState::Migrating) {
    return EngineError::data_corruption("database remained in migrating state after startup recovery");
  }
  const ManifestCatalog& catalog = *root.catalog;
  const std::uint16_t shard_count = catalog.routing_catalog.shard_count;
  // Guards the shard 0 baseline below: with no shards there would be no fingerprint to return.
  if (shard_count == 0) return EngineError::internal("schema verification requires at least one configured shard");
  const std::uint64_t generation = read_schema_generation(catalog);

  std::vector<SqliteConnection> connections;
  // Every connection is kept until both passes end, so up to shard_count shard files are open at
  // once.
  connections.reserve(shard_count);
  ApplicationSchemaFingerprint first{};
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) {
    QV_ASSIGN_OR_RETURN(SqliteConnection connection,
                        open_ready_shard(shard_path(root, shard), shard, generation, root.layout));
    QV_ASSIGN_OR_RETURN(ApplicationSchemaFingerprint fingerprint,
                        compute_shard_application_schema_fingerprint(connection, generation));
    // When a committed digest exists every shard must equal it; without one, only agreement among
    // the shards is checked.
    if (integrity.committed_schema_digest && fingerprint != *integrity.committed_schema_digest) {
      return EngineError::data_corruption("a shard application schema does not match the trusted checksum");
    }
    // Shard 0's fingerprint is the baseline: for fingerprints A, A, B on shards 0, 1, 2 the error
    // comes at shard 2.
    if (shard == 0) {
      first = fingerprint;
    } else if (fingerprint != first) {
      return EngineError::data_corruption("shard application schemas do not have one consistent fingerprint");
    }
    connections.push_back(std::move(connection));
  }
  // Conformance and native-range checks run only after every fingerprint has matched, so a schema
  // mismatch on any shard is reported before these checks.
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) {
    QV_RETURN_IF_ERROR(validate_shard_catalog_conformance(connections[shard], catalog.logical.tables,
                                                          active_generated_tables(catalog)));
    QV_RETURN_IF_ERROR(check_native_range(connections[shard], catalog, shard));
  }
  return first;
}

// For example a"b becomes "a""b", the SQL way to escape a double quote inside a quoted identifier;
// the result is name.size() + 2 characters plus one per inner quote.
std::string quote_identifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace quorvel
