// The shard pools' view of an opened StorageRoot: its live shard count and schema
// generation, a use of the root for each connection, the validated opening of a shard's
// file, and the degraded mark. Each set of pools shares one copy of the root (which shares
// the catalog and coordination).
#include "storage/database_degradation.h"
#include "storage/root_coordination.h"
#include "storage/shard_pool.h"
#include "storage/storage_root.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

class RootPoolStorage final : public PoolStorage {
 public:
  explicit RootPoolStorage(StorageRoot root) : root_(std::move(root)) {}

  std::uint16_t shard_count() const noexcept override { return root_.catalog->routing_catalog.shard_count; }
  std::uint64_t schema_generation() const noexcept override { return read_schema_generation(*root_.catalog); }
  RootUse connection_use() const override { return RootUse(root_.coordination); }
  Result<SqliteConnection> open_shard_file(ShardIndex shard) const override {
    return quorvel::open_shard_file(root_, shard);
  }
  Status validate_shard_connection(SqliteConnection& connection, ShardIndex shard) const override {
    return quorvel::validate_shard_connection(root_, connection, shard);
  }
  void mark_database_degraded() const noexcept override { quorvel::mark_database_degraded(root_); }

 private:
  StorageRoot root_;
};

}  // namespace

Result<ShardPools> build_shard_pools(const StorageRoot& root, std::uint64_t connections_per_shard,
                                     std::uint64_t queue_capacity_per_shard) {
  return build_shard_pools(std::make_shared<RootPoolStorage>(root), connections_per_shard, queue_capacity_per_shard);
}

}  // namespace quorvel
