/*
 * Opens a database in two stages: the storage root opens on a blocking thread under a fresh
 * cancellation token, then the shard pools and the engine record are built on the calling thread.
 * A blocking permit from the new pool is taken before the spawn and released by the task itself
 * once the open ends.
 */
#include <atomic>
#include <utility>

#include "control/blocking_task.h"
#include "engine/engine.h"
#include "engine/open/storage_root_open.h"

namespace quorvel {
namespace {

// Only grows; relaxed order suffices, since each fetch_add still returns a distinct value.
std::atomic<std::uint64_t> next_engine_id{1};

}  // namespace

Result<std::shared_ptr<Engine>> assemble_engine(std::shared_ptr<const StorageRoot> storage, EngineConfig config,
                                                std::shared_ptr<BlockingEnginePool> pool,
                                                std::uint64_t pool_size) {
  // Built first, so a failure here returns before an id is drawn.
  QV_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<ShardPool>> pools,
                      build_shard_pools(*storage, config.connections_per_shard, config.queue_capacity_per_shard));
  auto engine = std::make_shared<Engine>();
  engine->shard_pools = std::move(pools);
  engine->config = std::move(config);
  engine->storage = std::move(storage);
  engine->blocking_pool = std::move(pool);
  engine->max_blocking_workers = pool_size;
  engine->lifecycle = std::make_shared<Lifecycle>();
  engine->shutdown_lock = ShutdownLock::create();
  engine->engine_id = next_engine_id.fetch_add(1, std::memory_order_relaxed);
  return engine;
}

Result<DatabaseHandle> open_engine(Runtime& runtime, OpenOptions options) {
  QV_RETURN_IF_ERROR(validate_open_options(options));
  // The total sizes the blocking pool and becomes max_blocking_workers; computing it may fail
  // before any pool exists.
  QV_ASSIGN_OR_RETURN(std::uint64_t total, total_pool_connections(options.config, options.shards));
  std::shared_ptr<BlockingEnginePool> pool = new_blocking_pool(total);
  // Taken on the calling thread and moved into the task.
  QV_ASSIGN_OR_RETURN(BlockingPermit permit, acquire_blocking_permit(*pool));
  CancellationToken cancel = new_cancellation_token();
  // The open runs on another thread, so it is told what is suspended beneath this caller.
  StorageOpenWatch watch{cancel, HeldBeneath::on_this_thread()};
  auto opening = runtime.spawn_blocking([path = options.data_directory, shards = options.shards,
                                         watch = std::move(watch), permit = std::move(permit)]() mutable {
    Result<StorageRoot> storage = open_storage_root(std::move(path), shards, watch);
    // Released inside the task, before the result is joined.
    permit.release();
    return storage;
  });
  // A failed or cancelled open has released its root use, its catalog and the gate.
  QV_ASSIGN_OR_RETURN(StorageRoot storage, join_cancellable_task(std::move(opening), cancel));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Engine> engine,
                      assemble_engine(std::make_shared<const StorageRoot>(std::move(storage)),
                                      std::move(options.config), std::move(pool), total));
  return DatabaseHandle{std::move(options.data_directory), std::move(engine)};
}

}  // namespace quorvel
