/*
 * Closes the root's gate first, then tries to record Degraded in the manifest on a connection it
 * opens here; every manifest failure, whether returned or thrown, is dropped because the closed
 * gate already stops further work.
 */
#include "storage/database_degradation.h"

#include <exception>

#include "manifest/format/file.h"
#include "manifest/journals/integrity_state.h"
#include "storage/root_coordination.h"

namespace quorvel {

namespace {

Status record_degradation_in_manifest(const StorageRoot& root) {
  QV_ASSIGN_OR_RETURN(SqliteConnection manifest, open_existing_manifest(root.root_path / kManifestFileName));
  // A zero busy timeout makes a locked manifest fail at once instead of waiting for it.
  QV_RETURN_IF_ERROR(manifest.set_busy_timeout(0));
  QV_RETURN_IF_ERROR(configure_manifest_connection(manifest));
  return record_database_degradation(manifest, root.catalog->routing_catalog.shard_count, root.layout);
}

}  // namespace

void mark_database_degraded(const StorageRoot& root) noexcept {
  mark_integrity_failed(*root.coordination->gate);
  try {
    (void)record_degradation_in_manifest(root);
  } catch (const std::exception&) {
    // Best effort: the gate already refuses everything, which is what protects the data.
  }
}

}  // namespace quorvel
