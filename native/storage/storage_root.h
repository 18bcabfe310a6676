// The storage root the engine works on, and the steps of its open that need nothing above
// the storage layer: the shard-count check, the shards directory listing and the schema
// gate taken at open. Copies of a StorageRoot share the live catalog and the root
// coordination, both safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "catalog/catalog.h"
#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "storage/schema_gate.h"

namespace quorvel {

class RootCoordination;
class RootUse;

struct StorageRoot {
  // The layout as marked Ready at open; every shard's metadata row must carry its identity.
  ShardLayout layout;
  // Canonical (symbolic links resolved); shard and manifest paths are built from it.
  std::filesystem::path root_path;
  // This handle's live catalog, registered with the coordination; its schema generation
  // advances in place when a migration is published.
  std::shared_ptr<ManifestCatalog> catalog;
  // One per root and process: the schema gate, the live catalogs and the fingerprints.
  std::shared_ptr<RootCoordination> coordination;
  // The open's use of the root, shared by the copies; none in the roots an open builds for
  // its own steps. The engine built on the root ends it when it stops, or the last copy
  // does when the engine is gone unstopped.
  std::shared_ptr<RootUse> open_use{};
};

// InvalidArgument kShardCountOutOfRange outside 2..64.
Status check_shard_count(std::uint16_t shard_count);

// True when the shards directory is missing or has no entry (so no shard layout exists yet
// and an empty manifest may be initialized). The path must be a real directory, not a link.
Result<bool> enumerate_shard_paths(const std::filesystem::path& shards_dir);

// Takes the gate exclusively, retrying every millisecond for up to 5 s while another schema
// holder has it (then Busy); any other refusal is returned at once.
Result<SchemaMigrationGuard> begin_migration_at_open(const std::shared_ptr<SchemaGate>& gate);

}  // namespace quorvel
