// The table-provisioning journal's writers: start a journal for a set of declarations, advance
// it one prepared shard at a time, and finalize it into the table catalog (tables, generated-ID
// activation, hi/lo lease rows) while deleting it. Start, advance and commit are each one
// "BEGIN IMMEDIATE" transaction that re-validates the manifest after writing; finalize runs in
// the caller's transaction. One thread per manifest connection; no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "common/blake3.h"
#include "common/result.h"
#include "manifest/table_declaration.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// Journals `declarations` under the committed application-schema digest, or resumes the
// journal that already carries them. None when the catalog already holds them (nothing to do).
Result<std::optional<TableProvisioningJournal>> begin_table_provisioning(SqliteConnection& connection,
                                                                         std::uint16_t shard_count,
                                                                         std::vector<TableDeclaration> declarations,
                                                                         const Digest& committed_schema_digest);

// Records shards below `next_shard` (one above the stored value) as prepared. The stored value
// itself writes nothing. Returns the journal as stored afterwards.
Result<TableProvisioningJournal> advance_table_provisioning(SqliteConnection& connection, std::uint16_t shard_count,
                                                            const TableProvisioningJournal& expected,
                                                            std::uint16_t next_shard);

// Inside the caller's transaction: writes the catalog rows of a journal whose every shard is
// done and deletes the journal. A journal already finalized into the catalog returns that
// catalog unchanged. Returns the catalog as stored afterwards.
Result<ManifestCatalog> finalize_table_provisioning(SqliteConnection& connection, std::uint16_t shard_count,
                                                    const TableProvisioningJournal& expected);

// finalize_table_provisioning in a transaction of its own.
Result<ManifestCatalog> commit_table_provisioning(SqliteConnection& connection, std::uint16_t shard_count,
                                                  const TableProvisioningJournal& expected);

}  // namespace quorvel
