// Raw catalog-routed planning of execute and query: the request's one statement is analysed
// and planned against the catalog, then held against the requested operation and the
// placement of its table. The result names the one shard that runs it, or says that it is
// an INSERT whose key would have to be generated. Pure: reads the catalog, does no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "common/result.h"
#include "common/shard_types.h"
#include "common/sql_value.h"
#include "planner/statement_front_end_cache.h"
#include "planner/statement_plan.h"

namespace quorvel {

// Execute accepts writes, Query reads.
enum class RawSqlOperation : std::uint8_t { Execute = 0, Query = 1 };

struct RawStatementRoute {
  enum class Kind : std::uint16_t { FixedShard = 0, GeneratedWrite = 1 };
  Kind kind = Kind::FixedShard;
  ShardIndex shard = 0;  // FixedShard only
};

struct RawSqlPlan {
  std::string sql;  // the translated text to run
  RawStatementRoute route;
};

// Plans a request on a catalog that registers at least one table, in its default logical
// database. `routing_key` is the session's key when it has one. The text's analysis comes
// from `front_ends` when it has one for the catalog's schema generation.
Result<RawSqlPlan> plan_raw_statement(const ManifestCatalog& catalog, StatementFrontEndCache& front_ends,
                                      std::optional<std::string_view> routing_key, std::string_view sql,
                                      std::span<const SqlValue> params, RawSqlOperation operation);

// Holds a plan against the operation and the placement of its table. The session key never
// widens what is accepted: planning has already reconciled it with the statement's keys.
Result<RawStatementRoute> classify_raw_statement(const BoundStatementPlan& plan, const LogicalCatalog& catalog,
                                                 RawSqlOperation operation);

}  // namespace quorvel
