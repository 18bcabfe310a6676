// Shard connection pools and leases. One ShardPool per physical shard, shared by the engine
// and every lease of the shard: an admission semaphore (connections + queue permits, never
// waited for), a connection semaphore (connections permits), and the idle connections under
// idle_lock (a poisonable mutex held only while the list is searched or changed, never
// across an SQLite call). A ConnectionLease is taken on the requesting thread, filled and
// ended on the blocking thread that runs its SQLite work; a pooled connection is only ever
// used by the thread holding its lease.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/shard_types.h"
#include "control/request_control.h"
#include "control/suspended_requests.h"
#include "runtime/fair_semaphore.h"
#include "sqlite/sqlite_connection.h"
#include "storage/authorizer.h"
#include "storage/read_only_statements.h"
#include "storage/root_use.h"
#include "storage/shard_schema_watch.h"

namespace quorvel {

struct StorageRoot;

// What the pools need of the engine's storage root. Implementations are shared by every
// pool and called from any blocking thread at once.
class PoolStorage {
 public:
  virtual ~PoolStorage() = default;
  virtual std::uint16_t shard_count() const noexcept = 0;
  // The live schema generation; a published migration advances it.
  virtual std::uint64_t schema_generation() const noexcept = 0;
  // Taken before a pooled connection opens a shard's file and held until it is closed, so
  // the root counts as open for a child of fork() while the connection lives.
  virtual RootUse connection_use() const = 0;
  // Opens a shard's file, not yet configured.
  virtual Result<SqliteConnection> open_shard_file(ShardIndex shard) const = 0;
  // Configures and validates a connection open_shard_file opened.
  virtual Status validate_shard_connection(SqliteConnection& connection, ShardIndex shard) const = 0;
  // Marks the database degraded after a DataCorruption failure; never fails.
  virtual void mark_database_degraded() const noexcept = 0;
};

// The owner key of a lease: a session, or nobody (the WAL checkpoint).
struct ConnectionOwner {
  enum class Tag : std::uint8_t { Session = 0, Unscoped = 1 };
  Tag tag = Tag::Unscoped;
  std::uint64_t session_id = 0;

  static ConnectionOwner session(std::uint64_t id) noexcept { return {Tag::Session, id}; }
  static ConnectionOwner unscoped() noexcept { return {Tag::Unscoped, 0}; }
  friend bool operator==(const ConnectionOwner& a, const ConnectionOwner& b) noexcept {
    return a.tag == b.tag && (a.tag == Tag::Unscoped || a.session_id == b.session_id);
  }
};

// One SQLite connection of a shard with its request authorizer and schema change watch.
// Heap-held so the flag cells and the watch keep the addresses SQLite's hooks were given.
struct PooledConnection {
  // Declared first so they outlive the connection: the use of the root's files, and the
  // flags and watch the connection points at.
  RootUse root_use;
  AuthorizerFlags flags;
  // Holds the schema generation read before opening.
  ShardSchemaWatch schema_watch;
  SqliteConnection connection;
  // Interrupts this connection's running statement; shared with request controls.
  std::shared_ptr<InterruptCallback> interrupt_callback;
  std::optional<ConnectionOwner> last_writer;  // owner of the last lease that wrote
  std::optional<ConnectionOwner> bound_owner;  // owner of the first lease that returned it
  // Texts the foreign-owner write check found read-only on this connection.
  ReadOnlyStatements read_only_statements;

  PooledConnection(RootUse use, SqliteConnection opened, ShardIndex shard, std::uint64_t opened_generation);
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  std::uint64_t generation() const noexcept { return schema_watch.generation(); }
};

class ShardPool {
 public:
  ShardPool(std::shared_ptr<const PoolStorage> storage, ShardIndex shard, std::uint64_t connections,
            std::uint64_t queue_capacity);
  ShardPool(const ShardPool&) = delete;
  ShardPool& operator=(const ShardPool&) = delete;

  ShardIndex shard() const noexcept { return shard_; }
  const PoolStorage& storage() const noexcept { return *storage_; }
  const std::shared_ptr<const PoolStorage>& shared_storage() const noexcept { return storage_; }
  const std::shared_ptr<FairSemaphore>& admission() const noexcept { return admission_; }
  const std::shared_ptr<FairSemaphore>& connections() const noexcept { return connections_; }

  // Only with lock_idle_connections held.
  std::vector<std::unique_ptr<PooledConnection>>& idle() noexcept { return idle_; }

 private:
  friend Result<PoisonableMutex::Guard> lock_idle_connections(ShardPool& pool);

  std::shared_ptr<const PoolStorage> storage_;
  std::shared_ptr<FairSemaphore> admission_;
  std::shared_ptr<FairSemaphore> connections_;
  PoisonableMutex idle_lock_;
  std::vector<std::unique_ptr<PooledConnection>> idle_;  // a stack: returned connections go last
  ShardIndex shard_;
};

using ShardPools = std::vector<std::shared_ptr<ShardPool>>;

// A checked-out place in one shard's pool. Move-only; its end (destruction or end()) hands
// the connection back or closes it, then releases the admission and connection permits,
// on whatever thread ends it. Never throws.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionOwner owner, std::shared_ptr<ShardPool> pool, FairSemaphore::Permit admission,
                  FairSemaphore::Permit connection_permit) noexcept;
  ConnectionLease(ConnectionLease&& other) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ConnectionLease(const ConnectionLease&) = delete;
  ~ConnectionLease() { end(); }

  // return_pooled_connection, then the permits; later calls do nothing.
  void end() noexcept;

  ConnectionOwner owner() const noexcept { return owner_; }
  ShardPool& pool() const noexcept { return *pool_; }
  ShardIndex shard() const noexcept { return pool_->shard(); }
  bool holds_connection() const noexcept { return pooled != nullptr; }

  // Filled on the blocking thread.
  std::unique_ptr<PooledConnection> pooled;
  // The control of a controlled operation in progress on this lease.
  std::shared_ptr<RequestControl> armed_control;
  bool tainted = false;        // close the connection at the end instead of pooling it
  bool foreign_owner = false;  // taken idle while bound to another owner

 private:
  void return_pooled_connection() noexcept;

  ConnectionOwner owner_;
  std::shared_ptr<ShardPool> pool_;
  FairSemaphore::Permit admission_;
  FairSemaphore::Permit connection_permit_;
};

// One pool per shard of the storage, in shard order; no connection is opened.
Result<ShardPools> build_shard_pools(std::shared_ptr<const PoolStorage> storage, std::uint64_t connections_per_shard,
                                     std::uint64_t queue_capacity_per_shard);
// The engine's form: pools over an opened storage root (see root_pool_storage.cpp).
Result<ShardPools> build_shard_pools(const StorageRoot& root, std::uint64_t connections_per_shard,
                                     std::uint64_t queue_capacity_per_shard);
// Internal "shard {} is outside the configured pool range".
Result<std::shared_ptr<ShardPool>> shard_pool_for(const ShardPools& pools, ShardIndex shard);

// Internal "shard {} idle connection pool is poisoned: {}" once a failure unwound inside it.
Result<PoisonableMutex::Guard> lock_idle_connections(ShardPool& pool);

// acquire_shard_connection as a step to race (run_under_control): admission is tried at
// once when the step is built (Busy "shard {} connection queue is full" when none is free),
// then a connection permit is waited for. From the admission on, the pool counts as held by
// the request running on this thread (suspended_requests.h). When a request suspended
// beneath the caller (`beneath`) holds or waits for a place in this pool and no connection
// is free now, the step fails at once with FailedPrecondition kWouldWaitForSuspended and
// gives the admission back. Destroying it unfinished drops the admission permit and leaves
// the queue.
class ShardConnectionAcquire {
 public:
  ShardConnectionAcquire(const ShardPools& pools, ShardIndex shard, ConnectionOwner owner, Parker& parker,
                         const HeldBeneath& beneath);
  ShardConnectionAcquire(const ShardConnectionAcquire&) = delete;
  ShardConnectionAcquire& operator=(const ShardConnectionAcquire&) = delete;

  bool poll();
  Result<ConnectionLease> take();

 private:
  std::optional<EngineError> failure_;
  std::shared_ptr<ShardPool> pool_;
  ConnectionOwner owner_;
  std::optional<FairSemaphore::Permit> admission_;
  std::optional<FairSemaphore::Acquire> connection_;
  std::optional<FairSemaphore::Permit> free_now_;  // taken at once beside a suspended holder
};

// One lease per shard, taken in shard order, as a step to race. The leases already taken
// are kept while the next is awaited; a failure or abandonment releases them all. Each
// shard's checkout follows the rule of ShardConnectionAcquire.
class AllShardsCheckout {
 public:
  AllShardsCheckout(const ShardPools& pools, ConnectionOwner owner, Parker& parker, HeldBeneath beneath);
  AllShardsCheckout(const AllShardsCheckout&) = delete;
  AllShardsCheckout& operator=(const AllShardsCheckout&) = delete;

  bool poll();
  Result<std::vector<std::pair<ShardIndex, ConnectionLease>>> take();

 private:
  const ShardPools& pools_;
  ConnectionOwner owner_;
  Parker& parker_;
  HeldBeneath beneath_;
  std::vector<std::pair<ShardIndex, ConnectionLease>> leases_;
  std::optional<ShardConnectionAcquire> current_;
  std::optional<EngineError> failure_;
};

// Blocking: fills the lease with an idle connection of the current schema generation
// (the owner's last written first, then its bound one, then an unwritten one, else the most
// recently returned) or a newly opened and validated one. On failure the lease stays empty.
Status take_idle_or_open_connection(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control);

// Blocking: closes every idle connection of every pool, outside the locks; their number.
Result<std::size_t> close_all_pools(const ShardPools& pools);

// The connection of a filled lease; an empty lease is a broken invariant.
PooledConnection& live_pooled_connection(ConnectionLease& lease);
inline SqliteConnection& live_connection(ConnectionLease& lease) { return live_pooled_connection(lease).connection; }

}  // namespace quorvel
