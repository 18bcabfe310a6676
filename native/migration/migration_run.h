// What every stage of one migration run works with: the storage root (layout, live catalog,
// coordination, root path), the manifest connection the run owns, and the migrating request's
// control, which is absent when an open finishes an interrupted migration. Borrowed for the
// run on its one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "control/request_control.h"
#include "sqlite/sqlite_connection.h"
#include "storage/storage_root.h"

namespace quorvel {

struct MigrationRun {
  const StorageRoot& storage;
  SqliteConnection& manifest;
  std::shared_ptr<RequestControl> control;

  std::uint16_t shard_count() const noexcept { return storage.catalog->routing_catalog.shard_count; }
};

}  // namespace quorvel
