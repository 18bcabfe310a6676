// Table-provisioning identity: BLAKE3 over the domain "quorvel.table-provisioning.v1", the
// shard count, the committed application-schema digest and every declaration in canonical
// order. Pure function; the caller puts the declarations in canonical order first.
#pragma once

#include <cstdint>
#include <span>

#include "common/blake3.h"
#include "manifest/table_declaration.h"

namespace quorvel {

Digest table_provisioning_identity(std::span<const TableDeclaration> declarations,
                                   std::uint16_t shard_count, const Digest& committed_schema_digest);

}  // namespace quorvel
