// Finishing a table provisioning found at open: every shard is proved to hold the declared
// tables, each shard's native ranges are registered and journaled in shard order, and the
// finished catalog is committed and published as the root's only live catalog. Runs on the
// open's blocking thread under the root's exclusive schema gate; the catalog-coordination lock
// is held from the exclusivity check until the new catalog is published.
#pragma once

#include <cstdint>
#include <functional>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/storage_root.h"

namespace quorvel {

// Placement check of the journal's declarations, then native-range registration and journal
// progress for every shard from its next shard on; `journal` ends at its shard count.
Status prepare_shards_for_registration(const StorageRoot& root, SqliteConnection& manifest,
                                       std::uint16_t shard_count, TableProvisioningJournal& journal);

// With this handle the root's only one, commits the registration through `commit` and makes
// the catalog it returns the root's live catalog (replacing `root.catalog`).
Status publish_registration_exclusively(StorageRoot& root, const std::function<Result<ManifestCatalog>()>& commit);

// The whole completion of `journal` at open; `root.catalog` is the registered catalog after it.
Status provision_registered_tables(StorageRoot& root, TableProvisioningJournal journal, SqliteConnection& manifest,
                                   std::uint16_t shard_count);

}  // namespace quorvel
