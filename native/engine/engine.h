// Engine: the record of one opened database (shard pools, configuration, storage root,
// blocking pool, lifecycle, engine-wide token, shutdown lock, engine id), shared by the
// DatabaseHandle, every session's copy of it and the running operations. It never changes
// after open except through its shared members, each of which has its own lock: the
// lifecycle its mutex, the shutdown lock serializes close, the pools their semaphores.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/result.h"
#include "control/blocking_engine_pool.h"
#include "control/engine_config.h"
#include "control/lifecycle.h"
#include "control/request_context.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "storage/shard_pool.h"
#include "storage/storage_root.h"

namespace quorvel {

// Held from the start of a close to the end of its final task.
using ShutdownLock = AsyncMutex<std::monostate>;

struct Engine {
  ShardPools shard_pools;  // one per physical shard, in order
  EngineConfig config;
  std::shared_ptr<const StorageRoot> storage;
  std::shared_ptr<BlockingEnginePool> blocking_pool;
  std::uint64_t max_blocking_workers = 0;  // shards x connections_per_shard
  std::shared_ptr<Lifecycle> lifecycle;
  CancellationToken engine_token;  // cancelled only by a forced shutdown
  std::shared_ptr<ShutdownLock> shutdown_lock;
  std::uint64_t engine_id = 0;  // process-wide, from 1; sessions carry it
};

// What open hands to the Python layer; sessions keep copies.
struct DatabaseHandle {
  std::string data_directory;  // the path as given to open, not the canonical one
  std::shared_ptr<Engine> engine;
};

// Validates the options, opens the storage root on a blocking thread of `runtime` and
// assembles the engine. Its wait runs the thread's wait check (the binding's signal check);
// once that asks for an end, the open's wait for the operations admitted on the root is
// cancelled and the open is waited for, and the result is Cancelled with nothing left of it.
// Called beneath suspended requests (a signal handler), it refuses at once to open a root on
// which one of them holds an admission (suspended_requests.h).
Result<DatabaseHandle> open_engine(Runtime& runtime, OpenOptions options);

// Builds the shard pools and the engine record around an opened storage root; the engine
// id is taken only once the pools exist, so a failed open consumes no number.
Result<std::shared_ptr<Engine>> assemble_engine(std::shared_ptr<const StorageRoot> storage, EngineConfig config,
                                                std::shared_ptr<BlockingEnginePool> pool,
                                                std::uint64_t pool_size);

// Close: drains within the grace period, cancels what outlives it and waits a second
// period, then closes the idle connections on a final blocking task. Returns whether
// operations had to be cancelled; a second close returns the stored outcome. A close from a
// signal handler beneath a request of this engine on the same thread cancels that request
// first and does not wait for what the request itself holds (suspended_requests.h).
Result<bool> shutdown_engine(Runtime& runtime, const DatabaseHandle& handle);

// Running becomes Draining (nothing is closed or waited for); returns the state after.
LifecycleState drain_engine(const Engine& engine);
LifecycleState drain_engine_from_handle(const DatabaseHandle& handle);
LifecycleState read_lifecycle_state(const DatabaseHandle& handle);

// What request setup reads of the engine; borrows the engine for the call.
RequestSetup request_setup(const Engine& engine);

}  // namespace quorvel
