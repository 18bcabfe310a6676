/*
 * Tells whether other connections have committed to the manifest. mark_manifest_writes records
 * data_version, and manifest_move_since later re-reads it under a write transaction. If it
 * changed, the current manifest is loaded to report whether it is recorded Degraded.
 */
#include "manifest/write_watch.h"

#include "manifest/open/open.h"
#include "sqlite/immediate_transaction.h"
#include "sqlite/pragma_access.h"

namespace quorvel {

Result<ManifestWriteMark> mark_manifest_writes(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(const std::int64_t version, read_pragma<std::int64_t>(connection, "data_version"));
  return ManifestWriteMark{version};
}

Result<ManifestMove> manifest_move_since(SqliteConnection& connection, std::uint16_t shard_count,
                                         ManifestWriteMark mark) {
  // BEGIN IMMEDIATE waits until no other writer holds the lock, so the version read next reflects
  // only finished commits.
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(const std::int64_t version, read_pragma<std::int64_t>(connection, "data_version"));
  ManifestMove move = ManifestMove::None;
  if (version != mark.data_version) {
    // The manifest is loaded only when the version moved, and a load error is returned as it is.
    QV_ASSIGN_OR_RETURN(const ValidatedManifest manifest, load_current_manifest(connection, shard_count));
    const bool degraded =
        manifest.integrity.has_value() && manifest.integrity->database_state == DatabaseIntegrityState::Degraded;
    move = degraded ? ManifestMove::Degraded : ManifestMove::Moved;
  }
  QV_RETURN_IF_ERROR(transaction.commit());
  return move;
}

}  // namespace quorvel
