// LogicalQueryPlan: what planning a logical read yields: the physical shards to read and the
// translated SQL text each of them runs unchanged (the request's parameters are bound as
// they are on every shard). A plain value, moved to whoever runs it.
#pragma once

#include <string>
#include <vector>

#include "common/shard_types.h"

namespace quorvel {

struct LogicalQueryPlan {
  std::vector<ShardIndex> shards;  // ascending, distinct, never empty, each below the shard count
  std::string sql;
};

}  // namespace quorvel
