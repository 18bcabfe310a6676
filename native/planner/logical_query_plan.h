// Logical query planning: a read addressed to the logical catalog becomes a LogicalQueryPlan,
// the physical shards to read and the translated text each of them runs unchanged (the
// request's parameters are bound as they are on every shard). A read that reaches two or
// more shards must be row-local. Pure: reads the immutable catalog snapshot, takes no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "common/result.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "planner/statement_front_end_cache.h"
#include "planner/statement_plan.h"

namespace quorvel {

struct LogicalQueryPlan {
  std::vector<ShardIndex> shards;  // ascending, distinct, never empty, each below the shard count
  std::string sql;
};

inline constexpr char kLogicalStatementCount[] = "logical raw SQL must contain exactly one top-level statement";
inline constexpr char kLogicalReadOnly[] = "logical query statements must be read-only";

// Parses, checks and plans `sql` in the catalog's default database without a routing key;
// the statement must be a read. Its errors pass through unchanged. The text's analysis
// comes from `front_ends` when it has one for the catalog's schema generation.
Result<LogicalQueryPlan> plan_logical_query(const ManifestCatalog& catalog, StatementFrontEndCache& front_ends,
                                            std::string_view sql, std::span<const SqlValue> params);

// The shards a planned read reaches, ascending and distinct: shard 0 for a read of no table,
// of a global table or with a WHERE clause that matches nothing; every shard when nothing
// confines it; the shards of its keys otherwise. A catalog-placed table is refused.
Result<std::vector<ShardIndex>> resolve_prepared_read_shards(const BoundStatementPlan& plan,
                                                             const LogicalCatalog& catalog,
                                                             std::uint16_t shard_count);

}  // namespace quorvel
