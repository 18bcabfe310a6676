/*
 * Finishes a table provisioning left in the manifest in two steps: provision_registered_tables
 * first runs prepare_shards_for_registration, which advances the journal one shard at a time, and
 * then hands publish_registration_exclusively a commit that finishes that same journal. Because
 * each shard's progress is written to the manifest before the next shard starts, an interrupted
 * run picks up at the journal's stored next shard.
 */
#include "engine/open/table_provisioning_at_open.h"

#include <memory>
#include <utility>

#include "manifest/journals/provisioning_journal.h"
#include "storage/authoritative_placement.h"
#include "storage/native_range_registration.h"
#include "storage/root_coordination.h"

namespace quorvel {

Status prepare_shards_for_registration(const StorageRoot& root, SqliteConnection& manifest,
                                       std::uint16_t shard_count, TableProvisioningJournal& journal) {
  QV_RETURN_IF_ERROR(check_authoritative_placement(root, journal.declarations));
  // The loop starts at the stored next shard and stops at the journal's own shard count. For
  // example, a journal at next_shard 2 of 4 registers shards 2 and 3, and a journal already at its
  // count touches no shard.
  while (journal.next_shard < journal.shard_count) {
    const std::uint16_t shard = journal.next_shard;
    QV_RETURN_IF_ERROR(register_native_range(root, journal.declarations, shard));
    // The advanced journal replaces the local one, so the loop condition reads the new next_shard.
    QV_ASSIGN_OR_RETURN(journal, advance_table_provisioning(manifest, shard_count, journal,
                                                            static_cast<std::uint16_t>(shard + 1)));
  }
  return ok_status();
}

Status publish_registration_exclusively(StorageRoot& root, const std::function<Result<ManifestCatalog>()>& commit) {
  QV_ASSIGN_OR_RETURN(CatalogRegistrationLock lock, require_exclusive_registration(*root.coordination, root.catalog));
  // A failed commit drops the lock with `lock` on the way out.
  QV_ASSIGN_OR_RETURN(ManifestCatalog registered, commit());
  // The lock is moved into the publish call, so it stays held from the exclusivity check until the
  // new catalog is published.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ManifestCatalog> published,
                      publish_registered_catalog(std::move(lock), *root.catalog, std::move(registered)));
  root.catalog = std::move(published);
  return ok_status();
}

Status provision_registered_tables(StorageRoot& root, TableProvisioningJournal journal, SqliteConnection& manifest,
                                   std::uint16_t shard_count) {
  QV_RETURN_IF_ERROR(prepare_shards_for_registration(root, manifest, shard_count, journal));
  // The lambda takes `journal` by reference, so the commit sees it as the prepare step left it,
  // advanced to its shard count.
  return publish_registration_exclusively(
      root, [&]() { return commit_table_provisioning(manifest, shard_count, journal); });
}

}  // namespace quorvel
