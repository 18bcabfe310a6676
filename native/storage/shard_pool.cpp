/*
 * Implements per-shard connection pools. Admission and connection permits bound how many requests
 * hold or wait for a shard, and returned connections are kept on an idle list for reuse. A request
 * builds a ShardConnectionAcquire (or an AllShardsCheckout for every shard) and polls it into a
 * ConnectionLease. On the blocking thread, take_idle_or_open_connection fills the lease,
 * preferring idle connections of the live schema generation. Ending the lease either puts the
 * connection back or lets it close, then releases both permits. close_all_pools drains every idle
 * list.
 */
#include "storage/shard_pool.h"

#include <algorithm>
#include <exception>

#include "storage/controlled_operation.h"

namespace quorvel {

namespace {

// The async runtime's semaphore limit, kept so configurations mean the same everywhere.
constexpr std::uint64_t kSemaphorePermitLimit = std::uint64_t{1} << 61;
// Validated configurations have at most 512 connections in all; the idle list never holds
// more than its shard's connections.
constexpr std::uint64_t kIdleReserveLimit = 512;

std::string shard_text(ShardIndex shard) { return "shard " + std::to_string(shard); }

EngineError connection_closed_error(ShardIndex shard) {
  return EngineError::internal(shard_text(shard) + " connection semaphore is closed");
}

// The index of the idle entry a lease of `owner` takes: its own last write first, then its
// bound connection, then any connection nobody wrote through, else the most recent one.
std::size_t choose_idle(const std::vector<std::unique_ptr<PooledConnection>>& idle, const ConnectionOwner& owner) {
  auto find = [&](auto matches) {
    return std::find_if(idle.begin(), idle.end(), [&](const auto& c) { return matches(*c); });
  };
  // A connection this owner wrote through last comes first.
  auto it = find([&](const PooledConnection& c) { return c.last_writer == owner; });
  if (it == idle.end()) {
    // The bound match needs no last writer, since a connection last written by another owner must
    // not be taken on the strength of its binding.
    it = find([&](const PooledConnection& c) { return !c.last_writer && c.bound_owner == owner; });
  }
  if (it == idle.end()) it = find([](const PooledConnection& c) { return !c.last_writer; });
  // Callers pass a non-empty list, so the last index is valid.
  if (it == idle.end()) return idle.size() - 1;
  return static_cast<std::size_t>(it - idle.begin());
}

// Removes entry `index` by moving the last entry into its slot.
std::unique_ptr<PooledConnection> swap_remove(std::vector<std::unique_ptr<PooledConnection>>& idle,
                                              std::size_t index) {
  std::unique_ptr<PooledConnection> taken = std::move(idle[index]);
  // Constant time, but the order of the list changes; the slot then holds the former last entry.
  if (index + 1 != idle.size()) idle[index] = std::move(idle.back());
  idle.pop_back();
  return taken;
}

}  // namespace

// Members initialize in declaration order. flags exists before schema_watch receives it, and
// connection is open before its interrupt handle is captured.
PooledConnection::PooledConnection(RootUse use, SqliteConnection opened, ShardIndex shard,
                                   std::uint64_t opened_generation)
    : root_use(std::move(use)),
      schema_watch(shard, opened_generation, flags),
      connection(std::move(opened)),
      interrupt_callback(make_interrupt_callback(
          [handle = connection.interrupt_handle()]() noexcept { handle->interrupt(); })) {}

// admission allows connections + queue_capacity holders or queued requests; connections allows
// that many leases to hold a connection at once.
ShardPool::ShardPool(std::shared_ptr<const PoolStorage> storage, ShardIndex shard, std::uint64_t connections,
                     std::uint64_t queue_capacity)
    : storage_(std::move(storage)),
      admission_(FairSemaphore::create(connections + queue_capacity)),
      connections_(FairSemaphore::create(connections)),
      idle_lock_(shard_text(shard) + " idle connection pool"),
      shard_(shard) {
  // The reserve is capped because the connection count may be far above what the idle list can
  // ever hold.
  idle_.reserve(std::min(connections, kIdleReserveLimit));
}

Result<PoisonableMutex::Guard> lock_idle_connections(ShardPool& pool) { return pool.idle_lock_.lock(); }

Result<ShardPools> build_shard_pools(std::shared_ptr<const PoolStorage> storage, std::uint64_t connections_per_shard,
                                     std::uint64_t queue_capacity_per_shard) {
  // Written as a subtraction so the sum cannot overflow. Example: queue 2^61-10 with 10
  // connections gives 10 >= 10, which is rejected.
  if (connections_per_shard == 0) return EngineError::invalid_argument("connections per shard must be at least 1");
  if (queue_capacity_per_shard >= kSemaphorePermitLimit ||
      connections_per_shard >= kSemaphorePermitLimit - queue_capacity_per_shard) {
    return EngineError::invalid_argument("connection and queue capacity exceeds the semaphore limit");
  }
  ShardPools pools;
  const std::uint16_t count = storage->shard_count();
  pools.reserve(count);
  // Pools are pushed in index order, so pools[shard] is shard's pool, which shard_pool_for relies
  // on.
  for (std::uint16_t shard = 0; shard < count; ++shard) {
    pools.push_back(std::make_shared<ShardPool>(storage, shard, connections_per_shard, queue_capacity_per_shard));
  }
  return pools;
}

Result<std::shared_ptr<ShardPool>> shard_pool_for(const ShardPools& pools, ShardIndex shard) {
  if (shard >= pools.size()) {
    return EngineError::internal(shard_text(shard) + " is outside the configured pool range");
  }
  return pools[shard];
}

ConnectionLease::ConnectionLease(ConnectionOwner owner, std::shared_ptr<ShardPool> pool,
                                 FairSemaphore::Permit admission, FairSemaphore::Permit connection_permit) noexcept
    : owner_(owner),
      pool_(std::move(pool)),
      admission_(std::move(admission)),
      connection_permit_(std::move(connection_permit)) {}

void ConnectionLease::end() noexcept {
  // A moved-from lease has a null pool_, and end() resets pool_ itself, so both do nothing here.
  if (pool_ == nullptr) return;
  return_pooled_connection();
  // After the connection is back on the idle list, so whoever gets the freed connection
  // permit finds it there.
  admission_.release();
  // Released only after the connection is back and the admission is freed, so the next holder of
  // this permit finds the connection idle.
  connection_permit_.release();
  pool_.reset();
}

void ConnectionLease::return_pooled_connection() noexcept {
  // An armed controlled operation is abandoned before the connection is inspected or rolled back.
  if (armed_control != nullptr) abandon_controlled_operation(*this);
  std::unique_ptr<PooledConnection> connection = std::move(pooled);
  if (connection == nullptr) return;
  try {
    // A connection from an older schema generation is dropped, and so closed, instead of pooled.
    if (connection->generation() != pool_->storage().schema_generation()) return;
    const bool unwinding = std::uncaught_exceptions() > 0;
    const bool was_autocommit = connection->connection.is_autocommit();
    // An open transaction is rolled back first, and the connection is then closed rather than
    // pooled because it was left mid-transaction.
    if (!was_autocommit) (void)connection->connection.execute_batch("ROLLBACK");
    if (unwinding || tainted || !was_autocommit || connection->flags.restricted_seen != 0 ||
        connection->schema_watch.rejected()) {
      return;
    }
    // write_seen was zeroed when this lease took the connection, so it reflects only this lease's
    // writes.
    if (connection->flags.write_seen != 0) connection->last_writer = owner_;
    // Only the first owner to return the connection binds it; later owners leave the binding
    // unchanged.
    if (!connection->bound_owner) connection->bound_owner = owner_;
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(*pool_);
    // A poisoned lock closes the connection instead of pooling it.
    if (!guard.ok()) return;
    pool_->idle().push_back(std::move(connection));
  } catch (...) {
    // Whatever failed, the connection is closed below instead of pooled.
  }
}

ShardConnectionAcquire::ShardConnectionAcquire(const ShardPools& pools, ShardIndex shard, ConnectionOwner owner,
                                               Parker& parker, const HeldBeneath& beneath)
    : owner_(owner) {
  Result<std::shared_ptr<ShardPool>> pool = shard_pool_for(pools, shard);
  // Each failure is stored, not returned, and reported by take(); poll() is then immediately
  // ready.
  if (!pool.ok()) {
    failure_.emplace(std::move(pool).error());
    return;
  }
  pool_ = std::move(pool).value();
  FairSemaphore::TryAcquire admission = pool_->admission()->try_acquire();
  if (!admission.permit) {
    failure_.emplace(admission.closed
                         ? EngineError::internal(shard_text(shard) + " admission semaphore is closed")
                         : EngineError::busy(shard_text(shard) + " connection queue is full"));
    return;
  }
  admission_.emplace(std::move(*admission.permit));
  // From here on, the pool counts as held by the request running on this thread.
  note_held_on_thread(pool_.get());
  // Without a suspended holder beneath, the step waits fairly for a connection permit.
  if (!beneath.contains(pool_.get())) {
    connection_.emplace(pool_->connections(), parker);
    return;
  }
  // With a suspended request beneath holding this pool, waiting could never end, so only a free
  // permit is accepted.
  FairSemaphore::TryAcquire connection = pool_->connections()->try_acquire();
  if (connection.permit) {
    free_now_.emplace(std::move(*connection.permit));
    return;
  }
  // The admission permit is given back before the failure is recorded.
  admission_.reset();
  failure_.emplace(connection.closed ? connection_closed_error(shard)
                                     : EngineError::failed_precondition(kWouldWaitForSuspended));
}

bool ShardConnectionAcquire::poll() { return failure_.has_value() || free_now_.has_value() || connection_->poll(); }

Result<ConnectionLease> ShardConnectionAcquire::take() {
  if (failure_) return std::move(*failure_);
  // Moving out of an optional leaves it engaged, hence the explicit reset on the next line.
  std::optional<FairSemaphore::Permit> permit = free_now_ ? std::move(free_now_) : connection_->take();
  free_now_.reset();
  // No permit from the wait means the connection semaphore closed; dropping the admission returns
  // the queue place.
  if (!permit) {
    admission_.reset();
    return connection_closed_error(pool_->shard());
  }
  return ConnectionLease(owner_, pool_, std::move(*admission_), std::move(*permit));
}

AllShardsCheckout::AllShardsCheckout(const ShardPools& pools, ConnectionOwner owner, Parker& parker,
                                     HeldBeneath beneath)
    : pools_(pools), owner_(owner), parker_(parker), beneath_(std::move(beneath)) {
  leases_.reserve(pools.size());
  // With no pools, there is no current step and poll() is ready at once with no leases.
  if (!pools_.empty()) current_.emplace(pools_, ShardIndex{0}, owner_, parker_, beneath_);
}

bool AllShardsCheckout::poll() {
  // Only one shard is awaited at a time, in index order; the next acquire starts only after the
  // previous lease is taken.
  while (current_) {
    if (!current_->poll()) return false;
    Result<ConnectionLease> lease = current_->take();
    current_.reset();
    if (!lease.ok()) {
      // Clearing the leases ends them and releases every permit already gathered.
      leases_.clear();
      failure_.emplace(std::move(lease).error());
      return true;
    }
    // Leases arrive in order 0, 1, …, so the count of leases taken so far is this lease's shard
    // index.
    const auto shard = static_cast<ShardIndex>(leases_.size());
    leases_.emplace_back(shard, std::move(lease).value());
    if (leases_.size() < pools_.size()) {
      current_.emplace(pools_, static_cast<ShardIndex>(shard + 1), owner_, parker_, beneath_);
    }
  }
  return true;
}

Result<std::vector<std::pair<ShardIndex, ConnectionLease>>> AllShardsCheckout::take() {
  if (failure_) return std::move(*failure_);
  return std::move(leases_);
}

Status take_idle_or_open_connection(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control) {
  ShardPool& pool = lease.pool();
  // The generation is read once, and every idle entry from any other generation is purged.
  const std::uint64_t generation = pool.storage().schema_generation();
  std::vector<std::unique_ptr<PooledConnection>> purged;
  std::unique_ptr<PooledConnection> chosen;
  {
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(pool);
    if (!guard.ok()) return std::move(guard).error();
    std::vector<std::unique_ptr<PooledConnection>>& idle = pool.idle();
    for (std::size_t i = 0; i < idle.size();) {
      if (idle[i]->generation() != generation) {
        purged.push_back(swap_remove(idle, i));  // the moved-in last entry is examined next
      } else {
        ++i;
      }
    }
    if (!idle.empty()) chosen = swap_remove(idle, choose_idle(idle, lease.owner()));
  }
  // Closing SQLite connections can be slow, so it happens after the idle lock is released.
  purged.clear();  // closed outside the lock

  // A migration may advance the generation between the purge and here; such a connection is
  // dropped and a fresh one opened.
  if (chosen != nullptr && chosen->generation() != pool.storage().schema_generation()) chosen.reset();
  bool from_idle = chosen != nullptr;
  if (chosen == nullptr) {
    QV_ASSIGN_OR_RETURN(chosen, setup_pooled_connection(pool, control));
  } else {
    // Cleared so that return_pooled_connection records only writes made during this lease.
    chosen->flags.write_seen = 0;
  }
  // Set only for reused connections bound to a different owner; new connections and unbound ones
  // are never foreign.
  lease.foreign_owner = from_idle && chosen->bound_owner && *chosen->bound_owner != lease.owner();
  lease.pooled = std::move(chosen);
  // A freshly filled lease starts with no armed control and untainted, whatever the previous lease
  // left on these fields.
  lease.armed_control.reset();
  lease.tainted = false;
  return ok_status();
}

Result<std::size_t> close_all_pools(const ShardPools& pools) {
  std::vector<std::unique_ptr<PooledConnection>> collected;
  for (const std::shared_ptr<ShardPool>& pool : pools) {
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(*pool);
    if (!guard.ok()) return std::move(guard).error();  // the collected ones close on return
    // The connections are moved out under each pool's lock, and all are closed together after the
    // loop.
    for (std::unique_ptr<PooledConnection>& connection : pool->idle()) collected.push_back(std::move(connection));
    pool->idle().clear();
  }
  const std::size_t closed = collected.size();
  collected.clear();
  return closed;
}

PooledConnection& live_pooled_connection(ConnectionLease& lease) {
  // Reaching this with an empty lease is a broken invariant, reported by throwing InvariantFailure
  // rather than dereferencing null.
  if (lease.pooled == nullptr) throw InvariantFailure("a live pooled connection owns its SQLite handle");
  return *lease.pooled;
}

}  // namespace quorvel
