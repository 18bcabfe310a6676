/*
 * Validates the shard catalog of a manifest inside the caller's transaction. Each function runs
 * one bounded SELECT through read_manifest_rows with a row decoder, then checks every field
 * against the single shape it accepts. read_physical_shards and read_virtual_bucket_map take a
 * shard count from the caller and check the stored rows against it. A failed query comes back from
 * read_manifest_rows with the given context message. Unexpected content becomes DataCorruption.
 */
#include "manifest/readers/shard_catalog_readers.h"

#include <limits>
#include <string>

#include "manifest/errors.h"
#include "manifest/format/tables.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {
namespace {

// True for 0 through 65535, so -1 and 65536 both fail; callers can then cast to uint16 without
// wrapping.
bool fits_u16(std::int64_t value) {
  return value >= 0 && value <= std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

Result<std::uint16_t> read_manifest_configuration(SqliteConnection& connection,
                                                  std::uint16_t requested_shard_count) {
  // LIMIT 3 reads past one row so duplicates show up in the size check, while still bounding the
  // read.
  QV_ASSIGN_OR_RETURN(
      std::vector<ManifestConfigurationRow> rows,
      read_manifest_rows(connection,
                         "SELECT singleton, shard_count FROM quorvel_manifest ORDER BY singleton LIMIT 3",
                         decode_manifest_configuration_row, "failed to read manifest configuration"));
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return EngineError::data_corruption("manifest configuration must contain exactly its singleton row");
  }
  const std::int64_t count = rows[0].shard_count;
  // The range test comes first, so a negative or huge stored count gets the range error rather
  // than going to the count checks.
  if (!fits_u16(count)) {
    return manifest_error(ErrorKind::DataCorruption,
                          "manifest shard count is outside the supported numeric range");
  }
  QV_RETURN_IF_ERROR(shard_count_error(count));
  // A stored count of 8 opened with a requested count of 16 fails here, even though 8 passes
  // shard_count_error.
  QV_RETURN_IF_ERROR(shard_count_mismatch_error(count, requested_shard_count));
  return static_cast<std::uint16_t>(count);
}

Status read_downgrade_fence(SqliteConnection& connection, std::uint32_t schema_version) {
  QV_ASSIGN_OR_RETURN(
      std::vector<DowngradeFenceRow> rows,
      read_manifest_rows(connection,
                         "SELECT requires_manifest_version FROM quorvel_metadata ORDER BY rowid LIMIT 3",
                         decode_downgrade_fence_row, "failed to read manifest downgrade fence"));
  // schema_version widens to int64 without loss, so a stored 4294967296 cannot match version 0. A
  // missing fence row or two fence rows fail the same way.
  if (rows.size() != 1 || rows[0].requires_manifest_version != static_cast<std::int64_t>(schema_version)) {
    return EngineError::data_corruption("manifest downgrade fence does not match its schema version");
  }
  return ok_status();
}

Result<RoutingConfiguration> read_routing_configuration(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(
      std::vector<RoutingRow> rows,
      read_manifest_rows(connection,
                         "SELECT singleton, hash_version, key_encoding_version, bucket_algorithm_version, "
                         "virtual_bucket_count, map_generation FROM quorvel_routing ORDER BY singleton LIMIT 3",
                         decode_routing_row, "failed to read routing configuration"));
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return EngineError::data_corruption("routing configuration must contain exactly its singleton row");
  }
  const RoutingRow& row = rows[0];
  // Each routing version is checked on its own, so the message names the first unsupported field
  // and its value.
  if (row.hash_version != 1) {
    return EngineError::data_corruption("manifest has unsupported hash version " +
                                        std::to_string(row.hash_version));
  }
  if (row.key_encoding_version != 1) {
    return EngineError::data_corruption("manifest has unsupported key-encoding version " +
                                        std::to_string(row.key_encoding_version));
  }
  if (row.bucket_algorithm_version != 1) {
    return EngineError::data_corruption("manifest has unsupported bucket-algorithm version " +
                                        std::to_string(row.bucket_algorithm_version));
  }
  if (row.virtual_bucket_count != kVirtualBucketCount) {
    return EngineError::data_corruption("manifest has unsupported virtual-bucket count " +
                                        std::to_string(row.virtual_bucket_count));
  }
  // A negative generation gets the range error, and any other value except 1 gets the
  // unsupported-generation error.
  if (row.map_generation < 0) {
    return manifest_error(ErrorKind::DataCorruption,
                          "manifest map generation is outside the supported numeric range");
  }
  if (row.map_generation != 1) {
    return EngineError::data_corruption("manifest has unsupported map generation " +
                                        std::to_string(row.map_generation));
  }
  // Every field has been proven equal to a constant, so the result is built from literals rather
  // than copied from the row.
  return RoutingConfiguration{1, 1, 1, 1};
}

Status read_physical_shards(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(
      std::vector<PhysicalShardRow> rows,
      read_manifest_rows(connection,
                         "SELECT shard_id, lifecycle_state FROM quorvel_physical_shards ORDER BY shard_id LIMIT 65",
                         decode_physical_shard_row, "failed to read physical shard catalog"));
  // LIMIT 65 is one past the largest count read_manifest_configuration accepts, so an extra shard
  // shows up as a count mismatch.
  if (rows.size() != shard_count) {
    return EngineError::data_corruption("physical shard catalog has " + std::to_string(rows.size()) +
                                        " rows, expected " + std::to_string(shard_count));
  }
  // Rows arrive sorted by shard_id, so requiring id i at position i proves the ids are exactly 0
  // .. n-1. For example, duplicate ids 0, 0 fail at position 1.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].shard_id != static_cast<std::int64_t>(i)) {
      return EngineError::data_corruption("physical shard IDs must be contiguous from zero");
    }
    if (rows[i].lifecycle_state != "active") {
      return EngineError::data_corruption("physical shard " + std::to_string(i) +
                                          " has unsupported lifecycle state " + rows[i].lifecycle_state);
    }
  }
  return ok_status();
}

Result<VirtualBucketTable> read_virtual_bucket_map(SqliteConnection& connection,
                                                   std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(
      std::vector<VirtualBucketRow> rows,
      read_manifest_rows(connection,
                         "SELECT bucket_id, physical_shard_id FROM quorvel_virtual_buckets "
                         "ORDER BY bucket_id LIMIT 4097",
                         decode_virtual_bucket_row, "failed to read virtual bucket map"));
  // LIMIT 4097 lets a single surplus row show up as a size mismatch.
  if (rows.size() != kVirtualBucketCount) {
    return EngineError::data_corruption("virtual bucket map has " + std::to_string(rows.size()) +
                                        " rows, expected 4096");
  }
  VirtualBucketTable table;
  for (std::uint32_t i = 0; i < kVirtualBucketCount; ++i) {
    const VirtualBucketRow& row = rows[i];
    if (row.bucket_id != static_cast<std::int64_t>(i)) {
      return EngineError::data_corruption("virtual bucket IDs must be contiguous from zero");
    }
    // This check runs before the >= comparison, because a negative ID would pass that comparison.
    if (!fits_u16(row.physical_shard_id)) {
      return manifest_error(ErrorKind::DataCorruption,
                            "virtual bucket " + std::to_string(i) + " has an invalid physical shard ID");
    }
    if (row.physical_shard_id >= shard_count) {
      return EngineError::data_corruption("virtual bucket " + std::to_string(i) +
                                          " references unknown shard " +
                                          std::to_string(row.physical_shard_id));
    }
    const auto shard = static_cast<ShardIndex>(row.physical_shard_id);
    // Comparing every row with initial_bucket_shard means the only accepted map is the one that
    // function computes for this shard count. Any reassigned bucket is refused.
    if (shard != initial_bucket_shard(i, shard_count)) {
      return EngineError::data_corruption("virtual bucket " + std::to_string(i) +
                                          " disagrees with the generation-1 map");
    }
    // The table is returned only after all 4096 rows pass; an early return discards the partly
    // filled table.
    table.shard_of_bucket[i] = shard;
  }
  return table;
}

Status check_manifest_foreign_keys(SqliteConnection& connection) {
  // LIMIT 1 stops at the first violation; only whether a row exists matters, not its content.
  Result<std::optional<std::int64_t>> violation = run_single_row_query(
      connection, "SELECT 1 FROM pragma_foreign_key_check LIMIT 1", {}, decode_integer_column);
  // A failed query is wrapped with context by manifest_read_error, while an actual violation is
  // reported as corruption.
  if (!violation.ok()) {
    return manifest_read_error(violation.error(), "failed to validate manifest foreign keys");
  }
  if (violation->has_value()) {
    return EngineError::data_corruption("manifest contains a foreign-key violation");
  }
  return ok_status();
}

}  // namespace quorvel
