/*
 * Reads the single quorvel_shard_layout row and converts it into a ShardLayout. It refuses any
 * identifier width, application identifier, metadata version or layout state it does not accept.
 * The layout is returned only after every check and the state decode succeed.
 */
#include "manifest/readers/shard_layout_reader.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/hex.h"
#include "manifest/errors.h"
#include "manifest/format/tables.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {

Result<ShardLayout> read_shard_layout(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(
      std::vector<ShardLayoutRow> rows,
      read_manifest_rows(connection,
                         "SELECT singleton, layout_id, shard_application_id, shard_metadata_version, "
                         "layout_state FROM quorvel_shard_layout ORDER BY singleton LIMIT 3",
                         decode_shard_layout_row, "failed to read physical shard layout"));
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return EngineError::data_corruption("physical shard layout must contain exactly its singleton row");
  }
  const ShardLayoutRow& row = rows[0];
  ShardLayout layout;
  // The expected width is taken from the ShardLayout array itself, so the std::copy below can
  // never write past it.
  if (row.layout_id.size() != layout.layout_id.size()) {
    return EngineError::data_corruption("physical shard layout identifier must contain exactly 16 bytes");
  }
  if (row.shard_application_id != kShardApplicationId) {
    return EngineError::data_corruption("physical shard layout has unsupported application identifier " +
                                        hex_text(row.shard_application_id));
  }
  // Out-of-range values get the range error first, so the narrowing cast to uint32 at the end is
  // always exact.
  if (row.shard_metadata_version < 0 ||
      row.shard_metadata_version > std::numeric_limits<std::uint32_t>::max()) {
    return manifest_error(ErrorKind::DataCorruption,
                          "physical shard metadata version is outside the supported numeric range");
  }
  if (row.shard_metadata_version != 1) {
    return EngineError::data_corruption("physical shard layout has unsupported metadata version " +
                                        std::to_string(row.shard_metadata_version));
  }
  // decode_shard_layout_state may reject the stored integer, and its error is returned as is.
  QV_ASSIGN_OR_RETURN(layout.layout_state, decode_shard_layout_state(row.layout_state));
  std::copy(row.layout_id.begin(), row.layout_id.end(), layout.layout_id.begin());
  layout.shard_application_id = row.shard_application_id;
  layout.shard_metadata_version = static_cast<std::uint32_t>(row.shard_metadata_version);
  return layout;
}

}  // namespace quorvel
