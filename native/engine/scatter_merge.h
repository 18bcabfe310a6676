// The merge of a scatter read: the shard results, which arrive in the order their tasks
// ended, put in ascending shard order, checked to fit together and held to the request's
// row and byte limits over their concatenation. Runs on the coordinating task after every
// shard read has ended; no locks, no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "common/result_set.h"
#include "common/shard_types.h"

namespace quorvel {

struct ScatterShardResult {
  ShardIndex shard = 0;
  ResultSet result;
};

// Consumes the results; rows are moved, never copied. With no result (and a byte limit of
// at least 16) the merged result has no columns and no rows.
Result<ResultSet> merge_scatter_results(std::vector<ScatterShardResult> results, std::uint64_t max_rows,
                                        std::uint64_t max_bytes);

}  // namespace quorvel
