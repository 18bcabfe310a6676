// Recovery of a generated-table DDL bridge retained in the manifest: drives it from its stored
// state to Complete at open (marking it Provisioning, registering its table's native ranges
// shard by shard, and finalizing the provisioning together with the bridge), then publishes the
// finished catalog as the root's only live catalog. Runs on the open's blocking thread under the
// root's exclusive schema gate; every step commits on its own, so an interrupted recovery
// resumes at the next open from the stored state.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"
#include "storage/storage_root.h"

namespace quorvel {

// `journal` is the active table provisioning the open found, if any. `root.catalog` is the
// registered catalog after a recovery that finished the bridge.
Status recover_generated_table_ddl(GeneratedTableDdlBridge bridge, SqliteConnection& manifest,
                                   std::uint16_t shard_count, std::optional<TableProvisioningJournal> journal,
                                   StorageRoot& root);

}  // namespace quorvel
