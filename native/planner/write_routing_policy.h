// The write routing policy of a statement on a sharded table: which single-shard rule its
// routing must satisfy, and whether an UPDATE assigns the shard-key column. Pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/catalog.h"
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
// shard its new key does not route to. With an Int64 key, a target spelled rowid, oid or
// _rowid_ assigns it too: the key may be the table's rowid alias, which the catalog does
// not record.
Result<WriteRoutingPolicy> classify_write_routing_policy(const sql::NormalizedBatch& batch,
                                                         std::size_t statement_index, std::string_view key_column,
                                                         ShardKeyType key_type);

// True for an INSERT into a table with an Int64 key whose column list names the key column
// (in any ASCII case, quoted or not) and also rowid, oid or _rowid_, in either order. When
// the key is the rowid alias SQLite stores the last listed value, not necessarily the one
// the row was routed by.
bool insert_lists_rowid_beside_key(const sql::NormalizedBatch& batch, std::size_t statement_index,
                                   std::string_view key_column, ShardKeyType key_type) noexcept;

// Internal "normalized SQL metadata is inconsistent during routing policy inspection".
EngineError routing_policy_inconsistency_error();

}  // namespace quorvel
