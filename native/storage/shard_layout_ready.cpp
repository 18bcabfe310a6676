/*
 * Brings a layout's shard files into existence and records the layout as Ready, all inside one
 * IMMEDIATE manifest transaction. The manifest layout is read and compared with the startup layout
 * before any file is touched, then read and compared again after the write. Every failure or
 * mismatch returns before commit is reached.
 */
#include "storage/shard_layout_ready.h"

#include "manifest/journals/integrity_state.h"
#include "sqlite/immediate_transaction.h"
#include "storage/shard_files.h"

namespace quorvel {

Result<ShardLayout> mark_shard_layout_ready(SqliteConnection& connection, std::uint16_t shard_count,
                                            const ShardLayout& startup_layout, const ShardFileContext& context) {
  // Begun first so the read, the file work and the write all see one manifest state.
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  QV_ASSIGN_OR_RETURN(ShardLayout current,
                      read_current_shard_layout(connection, shard_count,
                                                "physical shard layout changed before it could be marked ready",
                                                kShardLayoutOmitted));
  QV_RETURN_IF_ERROR(check_shard_layout_unchanged(current, startup_layout));
  QV_RETURN_IF_ERROR(open_or_create_shard(context.shards_dir, context.shard_count, context.schema_generation,
                                          current));
  // Already Ready: there is nothing to store, so the transaction is committed unchanged.
  if (current.layout_state == ShardLayoutState::Ready) {
    QV_RETURN_IF_ERROR(transaction.commit());
    return current;
  }
  QV_RETURN_IF_ERROR(store_shard_layout_ready(connection, startup_layout));
  QV_ASSIGN_OR_RETURN(
      ShardLayout ready,
      read_current_shard_layout(connection, shard_count,
                                "physical shard layout ready transition did not produce a current manifest",
                                "ready manifest validation omitted its physical shard layout"));
  QV_RETURN_IF_ERROR(check_shard_layout_unchanged(ready, startup_layout));
  // The re-read proves the write took effect, not merely that the store call returned success.
  if (ready.layout_state != ShardLayoutState::Ready) {
    return EngineError::internal("physical shard layout did not persist its ready state");
  }
  QV_RETURN_IF_ERROR(transaction.commit());
  return ready;
}

}  // namespace quorvel
