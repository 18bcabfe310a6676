// Readers of the generated-ID state of a manifest (versions 9 to 12): the native_range_v1
// allocation owners, the activation of each table's generated-ID policy, and the hilo_v1
// lease rows. They read inside the caller's transaction, write nothing, keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/generated_id.h"
#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// The owner map of `shard_count` shards; the table form follows the manifest's user_version.
Result<AllocationOwnerMap> read_allocation_owners(SqliteConnection& connection, std::uint16_t shard_count);

// Ascending ids of the tables whose `policy` is active.
Result<std::vector<std::int64_t>> read_generated_id_activation(SqliteConnection& connection,
                                                               GeneratedIdPolicy policy);

// Exactly one coherent lease row per active hilo_v1 table (`hilo_tables`, ascending), each a
// hilo_v1 table of `catalog`. A missing catalog is Internal.
Status read_hilo_leases(SqliteConnection& connection, const std::optional<LogicalCatalog>& catalog,
                        std::span<const std::int64_t> hilo_tables);

}  // namespace quorvel
