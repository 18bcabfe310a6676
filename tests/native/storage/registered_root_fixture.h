// Storage roots whose ready shards all carry one application schema, trusted as their
// fingerprint, for the registration checks that open validated shard connections. Shard p's
// active allocation owner is slot p, as on a fresh root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shard_files_fixture.h"
#include "storage/root_coordination.h"
#include "storage/schema_fingerprint.h"
#include "storage/validated_shard_connection.h"

namespace quorvel::test_support {

inline constexpr std::uint64_t kRegisteredGeneration = 1;

// A root in `dir` whose every shard gets `schema` (run behind the engine's back); shard 0's
// fingerprint is then recorded as the trusted one.
inline StorageRoot make_registered_root(const TempDir& dir, std::uint16_t shard_count, std::string_view schema) {
  const ShardLayout layout = test_layout(ShardLayoutState::Ready);
  make_ready_shards(dir, shard_count, kRegisteredGeneration, layout);
  ManifestCatalog catalog;
  catalog.routing_catalog.shard_count = shard_count;
  catalog.logical.schema.schema_generation = kRegisteredGeneration;
  std::vector<AllocationOwner> owners;
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) owners.push_back({shard, shard, false});
  catalog.allocation_owners = must(build_allocation_owner_map(shard_count, owners));
  StorageRoot root{layout, dir.path(), std::make_shared<ManifestCatalog>(std::move(catalog)),
                   must(root_coordination_for(dir.path()))};
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) run_sql(shard_path(root, shard), schema);
  SqliteConnection first = must(open_ready_shard(shard_path(root, 0), 0, kRegisteredGeneration, layout));
  must(record_schema_checksums(*root.coordination,
                               must(compute_shard_application_schema_fingerprint(first, kRegisteredGeneration)), std::nullopt));
  return root;
}

// The one integer `sql` reads on a shard, or none when it finds no row.
inline std::optional<std::int64_t> read_shard_int(const StorageRoot& root, std::uint16_t shard, std::string_view sql) {
  SqliteConnection connection = open_plain_connection(shard_path(root, shard));
  SqliteStatement statement = must(connection.prepare(sql));
  if (!must(statement.step())) return std::nullopt;
  return must(statement.read_int64(0));
}

}  // namespace quorvel::test_support
