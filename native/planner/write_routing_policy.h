// The write routing policy of a statement on a sharded table: which single-shard rule its
// routing must satisfy, and whether an UPDATE assigns the shard-key column. Pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

enum class WriteRoutingPolicy : std::uint8_t {
  Update = 0,
  UpdateAssigningKey = 1,
  Insert = 2,
  Delete = 4,
  None = 5,  // reads, schema and session statements, tables without a shard-key column
};

// INSERT, DELETE and UPDATE of a table whose shard-key column is `key_column`. An UPDATE
// assigns the key when a SET target names it in any ASCII case, quoted or not: SQLite
// resolves every such spelling to the column, and a row whose key changed would stay on a
// shard its new key does not route to.
Result<WriteRoutingPolicy> classify_write_routing_policy(const sql::NormalizedBatch& batch,
                                                         std::size_t statement_index, std::string_view key_column);

// Internal "normalized SQL metadata is inconsistent during routing policy inspection".
EngineError routing_policy_inconsistency_error();

}  // namespace quorvel
