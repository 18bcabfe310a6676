// Generated keys in INSERT: whether an INSERT into a table with a generated-ID policy lists
// its generated column or leaves it to the system, and the generated write that a
// single-row INSERT leaving it out asks for. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "common/result.h"
#include "planner/shard_key_inference.h"
#include "planner/write_routing_policy.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

enum class GeneratedKeyUse : std::uint8_t {
  Listed = 0,
  OmittedInSingleRow = 1,
  OmittedInSeveralRows = 2,
  NotAnInsert = 3,
};

// A single-row INSERT that leaves its generated ID to the system.
struct GeneratedKeyWrite {
  GeneratedIdPolicy policy = GeneratedIdPolicy::None;  // NativeRangeV1 or HiloV1
  std::string column;
  std::int64_t table_id = 0;
  bool operator==(const GeneratedKeyWrite&) const = default;
};

// A quoted column that differs from the generated column only in ASCII case is refused
// (SQLite takes it for the generated column).
Result<GeneratedKeyUse> classify_generated_key_insert(const sql::NormalizedBatch& batch, std::size_t statement_index,
                                                      std::string_view generated_column);

// For policy Insert on a table with a generated-ID policy: the generated write of a
// single-row INSERT that omits the column; none when it lists the column; Unsupported for
// a multi-row INSERT that omits it.
Result<std::optional<GeneratedKeyWrite>> plan_omitted_generated_key(const sql::NormalizedBatch& batch,
                                                                    std::size_t statement_index,
                                                                    WriteRoutingPolicy policy,
                                                                    const TableCatalogEntry* table,
                                                                    ShardKeyInferenceKind kind);

}  // namespace quorvel
