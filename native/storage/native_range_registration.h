// Native-range registration: seeds one physical shard's sqlite_sequence rows so that SQLite's
// AUTOINCREMENT hands out IDs from the shard's native range for every native_range_v1 table
// being provisioned. Runs on the opening thread under the root's exclusive schema gate, on a
// validated connection of its own, inside one BEGIN IMMEDIATE transaction on the shard.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "manifest/table_declaration.h"
#include "storage/storage_root.h"

namespace quorvel {

// Each native_range_v1 table of `declarations` must be empty and INTEGER PRIMARY KEY
// AUTOINCREMENT on the shard; its sequence row is inserted at (or raised to) the low value
// of the shard's active owner range, or left when already inside that range. Repeating it on
// a registered shard changes nothing; a failure leaves the shard as it was.
Status register_native_range(const StorageRoot& root, std::span<const TableDeclaration> declarations,
                             std::uint16_t shard);

}  // namespace quorvel
