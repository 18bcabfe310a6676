/*
 * Resumes a generated-table DDL bridge found at open. A Requested bridge is first marked
 * Provisioning. A Provisioning bridge then gets its provisioning journal, its shards are prepared
 * for registration, and the completed catalog is published under exclusive registration. A
 * Complete bridge is accepted only when no provisioning journal is still active, and any other
 * lifecycle is reported as data corruption.
 */
#include "engine/open/ddl_bridge_recovery.h"

#include <utility>
#include <vector>

#include "engine/open/table_provisioning_at_open.h"
#include "manifest/journals/ddl_bridge_transitions.h"
#include "manifest/journals/provisioning_journal.h"
#include "storage/root_coordination.h"

namespace quorvel {

namespace {

// The bridge's own provisioning journal: the one the open found, or a new one under the root's
// trusted fingerprint. A catalog that already holds the table was completed without the bridge.
Result<TableProvisioningJournal> bridge_provisioning_journal(const GeneratedTableDdlBridge& bridge,
                                                             SqliteConnection& manifest, std::uint16_t shard_count,
                                                             std::optional<TableProvisioningJournal> found,
                                                             const StorageRoot& root) {
  // A journal found by the open is reused as it stands; a new one is begun only when none exists.
  if (found.has_value()) return std::move(*found);
  QV_ASSIGN_OR_RETURN(const ApplicationSchemaFingerprint trusted, trusted_schema_fingerprint(*root.coordination));
  QV_ASSIGN_OR_RETURN(std::optional<TableProvisioningJournal> started,
                      begin_table_provisioning(manifest, shard_count, std::vector{bridge.declaration}, trusted));
  // An empty result from begin_table_provisioning is taken to mean the catalog already holds the
  // table.
  if (!started.has_value()) {
    return EngineError::data_corruption(
        "generated-table DDL catalog completed outside its atomic bridge finalization");
  }
  return std::move(*started);
}

}  // namespace

Status recover_generated_table_ddl(GeneratedTableDdlBridge bridge, SqliteConnection& manifest,
                                   std::uint16_t shard_count, std::optional<TableProvisioningJournal> journal,
                                   StorageRoot& root) {
  // The Requested bridge is advanced first, so that after a successful mark the switch below sees
  // Provisioning; a failed mark returns before any provisioning.
  if (bridge.state == GeneratedTableDdlState::Requested) {
    QV_ASSIGN_OR_RETURN(bridge, mark_generated_table_ddl_provisioning(manifest, shard_count, bridge));
  }
  switch (bridge.state) {
    case GeneratedTableDdlState::Provisioning: {
      QV_ASSIGN_OR_RETURN(TableProvisioningJournal provisioning,
                          bridge_provisioning_journal(bridge, manifest, shard_count, std::move(journal), root));
      QV_RETURN_IF_ERROR(prepare_shards_for_registration(root, manifest, shard_count, provisioning));
      // The completion step runs as the lambda of the exclusive publication, and the catalog it
      // returns is what gets published.
      return publish_registration_exclusively(root, [&]() -> Result<ManifestCatalog> {
        QV_ASSIGN_OR_RETURN(CompletedGeneratedTableDdl completed,
                            complete_generated_table_ddl(manifest, shard_count, bridge, provisioning));
        return std::move(completed.catalog);
      });
    }
    case GeneratedTableDdlState::Complete:
      if (journal.has_value()) {
        return EngineError::data_corruption("complete generated-table DDL retains active table provisioning");
      }
      return ok_status();
    // Reached only if the mark returned a bridge still in Requested; it then ends in the error
    // below.
    case GeneratedTableDdlState::Requested:
      break;
  }
  return EngineError::data_corruption("generated-table DDL recovery found an unsupported lifecycle");
}

}  // namespace quorvel
