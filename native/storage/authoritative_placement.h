// Authoritative placement: before declared tables are registered in the table catalog, every
// physical shard must already hold exactly those tables, empty and in the right physical
// shape. Runs on the opening thread under the root's exclusive schema gate, one validated
// connection at a time; writes nothing to any shard.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "manifest/table_declaration.h"
#include "sqlite/sqlite_connection.h"
#include "storage/storage_root.h"

namespace quorvel {

// Shard 0 first; the first failure ends the check and later shards are not opened. Refusals
// name the physical shard (the foreign-key rules' messages excepted).
Status check_authoritative_placement(const StorageRoot& root, std::span<const TableDeclaration> declarations);

// The rules for one declared, non-Catalog table on shard `shard`: empty, then for a Sharded
// table its shard-key column, generated-ID column shape, declared type and collation; then
// the foreign-key rules over the declarations.
Status inspect_registered_table(SqliteConnection& connection, std::uint16_t shard,
                                const TableDeclaration& declaration, std::span<const TableDeclaration> declarations);

}  // namespace quorvel
