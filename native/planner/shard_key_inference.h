// Shard-key inference: which catalog table one statement of a normalized batch addresses,
// and to which shard-key values its WHERE clause or VALUES rows, with the bound parameters,
// confine it. A pure function of the catalog, the batch and the parameters; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "common/sql_value.h"
#include "planner/shard_key_value.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

enum class ShardKeyInferenceKind : std::uint8_t {
  NoTable = 0,
  GlobalTable = 1,
  Unconstrained = 2,
  NoMatch = 3,
  OneKey = 4,
  SeveralKeys = 5,
};

// `keys` is empty for NoTable to NoMatch and non-empty for OneKey and SeveralKeys. Keys of
// a WHERE clause are pairwise distinct; keys of an INSERT hold one value per VALUES row, in
// row order, duplicates included. `key_type` is None for NoTable and GlobalTable.
struct ShardKeyInference {
  std::optional<std::int64_t> table_id;  // absent only with NoTable
  std::vector<ShardKeyValue> keys;
  ShardKeyType key_type = ShardKeyType::None;
  ShardKeyInferenceKind kind = ShardKeyInferenceKind::NoTable;
};

// Examines statement `statement_index` of `batch`, which has passed the common-subset check,
// in the logical database `database_id`. `params[N - 1]` is bound to parameter N.
Result<ShardKeyInference> infer_shard_keys(const LogicalCatalog& catalog, std::int64_t database_id,
                                           const sql::NormalizedBatch& batch, std::size_t statement_index,
                                           std::span<const SqlValue> params);

// Internal "normalized SQL metadata is inconsistent during shard-key inference": the batch
// holds a form that the common subset excludes, or its placeholder metadata does not match.
EngineError shard_key_inference_inconsistency_error();

inline constexpr char kAbsentTableMessage[] =
    "SQL statement references a table absent from the selected logical database";
inline constexpr char kStatementIndexOutsideBatch[] = "SQL statement index is outside the normalized batch";

}  // namespace quorvel
