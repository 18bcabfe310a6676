// Test storage for the shard pools: shard files in a fresh temporary directory (WAL mode,
// a table `t`, the metadata table, user_version 1), a settable schema generation (1 at
// first), an optional validation failure or hook, and counters of opened connections and
// degraded marks.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "control/request_control.h"
#include "runtime/parker.h"
#include "storage/shard_files.h"
#include "storage/shard_pool.h"
#include "support/temp_dir.h"

namespace quorvel::test_support {

class TestPoolStorage final : public PoolStorage {
 public:
  // Shard files are created through open_raw, whose flags include SQLITE_OPEN_CREATE, because
  // open_shard_file opens with READWRITE only and would fail on a missing file.
  TestPoolStorage(std::filesystem::path dir, std::uint16_t shards) : dir_(std::move(dir)), shards_(shards) {
    std::filesystem::create_directories(dir_);
    for (std::uint16_t s = 0; s < shards; ++s) {
      SqliteConnection conn = open_raw(s);
      // IF NOT EXISTS lets storage be rebuilt over a directory whose shard files already exist.
      Status made = conn.execute_batch(
          "PRAGMA journal_mode=WAL; PRAGMA user_version=1;"
          "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT UNIQUE);"
          "CREATE TABLE IF NOT EXISTS quorvel_shard_metadata (singleton INTEGER PRIMARY KEY)");
      // A constructor cannot return Status, so a failed setup throws and aborts the test.
      if (!made.ok()) throw std::runtime_error(made.error().diagnostic());
    }
  }

  std::filesystem::path shard_path(ShardIndex shard) const { return shard_file_path(dir_, shard); }
  // A plain connection to a shard file, outside any pool.
  SqliteConnection open_raw(ShardIndex shard) const {
    Result<SqliteConnection> conn =
        SqliteConnection::open(shard_path(shard).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn.ok()) throw std::runtime_error(conn.error().diagnostic());
    return std::move(conn).value();
  }

  std::uint16_t shard_count() const noexcept override { return shards_; }
  std::uint64_t schema_generation() const noexcept override { return generation.load(); }
  // An empty RootUse holds no coordination, so pooled connections of this storage keep no root in
  // use.
  RootUse connection_use() const override { return RootUse(); }
  Result<SqliteConnection> open_shard_file(ShardIndex shard) const override {
    // Counted before opening, so failed opens count too; tests compare this with the number of
    // connections the pool created.
    ++opened;
    return SqliteConnection::open(shard_path(shard).string(), SQLITE_OPEN_READWRITE);
  }
  Status validate_shard_connection(SqliteConnection&, ShardIndex) const override {
    // The hook runs first, so a test can act during validation even when corrupt is set.
    if (during_validation) during_validation();
    // With corrupt set, every validation of a shard connection fails with data corruption.
    if (corrupt) return EngineError::data_corruption("shard application schema does not match its trusted fingerprint");
    return ok_status();
  }
  void mark_database_degraded() const noexcept override { ++degraded_marks; }

  // The fields are atomic so tests may set or read them while pool code uses them; the counters
  // are mutable because the const overrides increment them.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> corrupt{false};
  std::function<void()> during_validation;
  mutable std::atomic<int> opened{0};
  mutable std::atomic<int> degraded_marks{0};

 private:
  std::filesystem::path dir_;
  std::uint16_t shards_;
};

// make_pools must run before any helper here touches pools_ or storage_.
class PoolTest : public ::testing::Test {
 protected:
  void make_pools(std::uint16_t shards, std::uint64_t connections, std::uint64_t queue) {
    storage_ = std::make_shared<TestPoolStorage>(dir_.path(), shards);
    Result<ShardPools> built = build_shard_pools(storage_, connections, queue);
    ASSERT_TRUE(built.ok()) << built.error().debug();
    pools_ = std::move(built).value();
  }
  void TearDown() override {
    // Pools are cleared before storage is released, so pooled connections go while their storage
    // is still held here.
    pools_.clear();
    storage_.reset();
  }

  // acquire_shard_connection waited for plainly.
  Result<ConnectionLease> acquire(ShardIndex shard, ConnectionOwner owner) {
    Parker parker;
    // The step is driven to completion by parking on the parker, and take hands back the lease or
    // the acquisition error.
    ShardConnectionAcquire step(pools_, shard, owner, parker, HeldBeneath());
    park_until_ready(parker, step);
    return step.take();
  }
  // A lease with a connection taken or opened for it.
  ConnectionLease filled(ShardIndex shard, ConnectionOwner owner) {
    Result<ConnectionLease> lease = acquire(shard, owner);
    if (!lease.ok()) throw std::runtime_error(lease.error().diagnostic());
    // The lease alone carries no connection; this fills it from the idle list or a new open, under
    // a request control that never expires.
    Status taken = take_idle_or_open_connection(*lease, control());
    if (!taken.ok()) throw std::runtime_error(taken.error().diagnostic());
    return std::move(lease).value();
  }
  std::size_t idle_count(ShardIndex shard) {
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(*pools_[shard]);
    // A poisoned idle lock reads as zero idle connections instead of failing the test.
    return guard.ok() ? pools_[shard]->idle().size() : 0;
  }
  static std::shared_ptr<RequestControl> control(Deadline deadline = Deadline::never()) {
    return std::make_shared<RequestControl>(deadline);
  }

  TempDir dir_{"quorvel-pool"};
  std::shared_ptr<TestPoolStorage> storage_;
  ShardPools pools_;
};

inline ConnectionOwner session(std::uint64_t id) { return ConnectionOwner::session(id); }

}  // namespace quorvel::test_support
