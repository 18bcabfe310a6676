/*
 * Tests the readers of generated-ID metadata: allocation owners per shard, per-table generated-ID
 * activation and hi/lo leases. Each refusal table runs on a fresh four-shard version-12 manifest,
 * either through whole-manifest validation or by calling one reader on rows stored with CHECK
 * constraints off. The positive cases pin what the readers return: each shard's active owner, the
 * IDs of tables whose policy is active, and a validated manifest's native-range and hi/lo table
 * lists. The hi/lo lease reader also needs the logical catalog and the active hi/lo table list.
 */
#include <string>
#include <vector>

#include "manifest/format/legacy_tables.h"
#include "manifest/reader_fixture.h"
#include "manifest/readers/generated_id_readers.h"

namespace quorvel {
namespace {

using test_support::fails_with;
using test_support::Reach;
using test_support::RefusalRow;
using test_support::status_of;

constexpr ErrorKind DC = ErrorKind::DataCorruption;

class GeneratedIdReaders : public test_support::ManifestFixture {};

// As the cases use them, rows are (owner_slot, physical_shard_id, owner_state), with state 1
// active and 2 retired. A fresh manifest holds slots 0 to 3, slot i active on shard i.
std::string owners(const std::string& values) { return "INSERT INTO quorvel_allocation_owners VALUES " + values; }

TEST_F(GeneratedIdReaders, AllocationOwnerRefusals) {
  const char* count = "allocation-owner metadata has an invalid number of historical owners";
  const char* succession =
      "allocation-owner metadata does not define one active allocator with monotonic succession per shard";
  const char* index = "allocation-owner active index has an incompatible definition";
  // Retiring slot 4 on shard 0 while slot 0 stays active breaks succession. counting(1021) adds
  // slots 4 to 1024 beside the existing four, 1025 rows in all. Slot 1024 alone fails the range
  // rule, so this row showing the count message means the count is checked first. Shard 70000 is
  // an invalid shard, while shard 5 of 4 only breaks per-shard succession.
  const RefusalRow rows[] = {
      {"fewer owners than shards", "DELETE FROM quorvel_allocation_owners WHERE owner_slot = 3", Reach::Validation, DC,
       count},
      {"retired slot above the active one", owners("(4, 0, 2)"), Reach::Validation, DC, succession},
      {"index in lower case",
       "DROP INDEX quorvel_one_active_owner_per_shard; CREATE UNIQUE INDEX quorvel_one_active_owner_per_shard "
       "ON quorvel_allocation_owners (physical_shard_id) where owner_state = 1",
       Reach::Validation, DC, index},
      {"index on another column",
       "DROP INDEX quorvel_one_active_owner_per_shard; CREATE UNIQUE INDEX quorvel_one_active_owner_per_shard "
       "ON quorvel_allocation_owners (owner_slot) WHERE owner_state = 1",
       Reach::Validation, DC, index},
      {"index missing", "DROP INDEX quorvel_one_active_owner_per_shard", Reach::Direct, DC,
       "failed to inspect active-owner index"},
      {"1025 owners", counting(1021) + "INSERT INTO quorvel_allocation_owners SELECT i + 4, 0, 2 FROM n", Reach::Direct,
       DC, count},
      {"slot 1024", "UPDATE quorvel_allocation_owners SET owner_slot = 1024 WHERE owner_slot = 3", Reach::Direct, DC,
       "allocation-owner slot is outside the supported range"},
      {"negative slot", "UPDATE quorvel_allocation_owners SET owner_slot = -1 WHERE owner_slot = 3", Reach::Direct, DC,
       "allocation-owner slot is outside the supported range"},
      {"shard 70000", "UPDATE quorvel_allocation_owners SET physical_shard_id = 70000 WHERE owner_slot = 3",
       Reach::Direct, DC, "allocation owner references an invalid physical shard"},
      {"shard 5 of 4", "UPDATE quorvel_allocation_owners SET physical_shard_id = 5 WHERE owner_slot = 3",
       Reach::Direct, DC, succession},
      {"state 3", "UPDATE quorvel_allocation_owners SET owner_state = 3 WHERE owner_slot = 3", Reach::Direct, DC,
       "allocation-owner metadata has an unsupported lifecycle state"},
  };
  // Direct rows call the owner reader with the fixture's four shards.
  run_refusals(rows, [&] { return status_of(read_allocation_owners(db(), kShards)); });
}

TEST_F(GeneratedIdReaders, AllocationOwnersWithRetiredPredecessors) {
  // Slot 0 retires and slot 4 becomes shard 0's active owner. The index is rebuilt with a tab,
  // extra spaces and CRLF and still validates, although a lower-case `where` is refused, so the
  // index comparison tolerates whitespace but not keyword case.
  exec("UPDATE quorvel_allocation_owners SET owner_state = 2 WHERE owner_slot = 0; " + owners("(4, 0, 1)") +
       "; DROP INDEX quorvel_one_active_owner_per_shard; CREATE UNIQUE INDEX\tquorvel_one_active_owner_per_shard\n"
       "  ON quorvel_allocation_owners   (physical_shard_id)\r\n  WHERE owner_state = 1\n");
  Result<ValidatedManifest> manifest = validate();
  ASSERT_TRUE(manifest.ok()) << manifest.error().diagnostic();
  ASSERT_TRUE(manifest->allocation_owners.has_value());
  EXPECT_EQ(manifest->allocation_owners->active_owner_by_shard, (std::vector<std::uint16_t>{4, 1, 2, 3}));
  // The retired slot 0 is still reported, first in the list.
  EXPECT_EQ(manifest->allocation_owners->owners.front(), (AllocationOwner{0, 0, true}));
}

TEST_F(GeneratedIdReaders, FirstFormOwnersMustBeTheIdentityMapping) {
  // A version-9 owner table has no state column. Slot i must own shard i, so {0, 1} is read back,
  // and remapping slot 1 to shard 2 is refused.
  reset();
  create(kAllocationOwnersV9Table);
  exec("PRAGMA user_version = 9; INSERT INTO quorvel_allocation_owners VALUES (0, 0), (1, 1)");
  Result<AllocationOwnerMap> map = read_allocation_owners(db(), 2);
  ASSERT_TRUE(map.ok()) << map.error().diagnostic();
  EXPECT_EQ(map->active_owner_by_shard, (std::vector<std::uint16_t>{0, 1}));
  exec("UPDATE quorvel_allocation_owners SET physical_shard_id = 2 WHERE owner_slot = 1");
  EXPECT_TRUE(fails_with(read_allocation_owners(db(), 2), DC,
                         "allocation-owner metadata does not match the immutable v9 owner mapping"));
}

// Policy 1 is native_range_v1 and 2 is hilo_v1, as kGeneratedTables shows; the last value is the
// activation, 1 active and 0 inactive.
std::string generated(const std::string& values) { return "INSERT INTO quorvel_generated_ids VALUES " + values; }

TEST_F(GeneratedIdReaders, ActivationRefusals) {
  const char* inconsistent = "table 7 has inconsistent generated-ID activation metadata";
  // Policy 3 is newer than the reader knows: active it is a FailedPrecondition, inactive it is
  // only inconsistent data. The 4097-row case adds tables 1 to 4096 to a row with table -9 that is
  // itself invalid, yet the limit message wins, so the row count is checked before any row.
  const RefusalRow rows[] = {
      {"newer active policy", generated("(7, 3, 'id', 1, 1)"), Reach::Direct, ErrorKind::FailedPrecondition,
       "table 7 activates a newer generated-ID policy"},
      {"newer inactive policy", generated("(7, 3, 'id', 1, 0)"), Reach::Direct, DC, inconsistent},
      {"policy 0 active", generated("(7, 0, NULL, NULL, 1)"), Reach::Direct, DC, inconsistent},
      {"activation 2", generated("(7, 1, 'id', 1, 2)"), Reach::Direct, DC, inconsistent},
      {"negative policy", generated("(7, -1, NULL, NULL, 0)"), Reach::Direct, DC, inconsistent},
      {"zero table id", generated("(0, 1, 'id', 1, 1)"), Reach::Direct, DC, "table IDs must be positive"},
      {"negative table id", generated("(-5, 1, 'id', 1, 1)"), Reach::Direct, DC,
       "table ID is outside the supported numeric range"},
      {"4097 rows", generated("(-9, 0, NULL, NULL, 1)") + "; " + counting(4096) +
                        "INSERT INTO quorvel_generated_ids SELECT i + 1, 0, NULL, NULL, 0 FROM n",
       Reach::Direct, DC, "generated-ID activation metadata exceeds the table limit"},
  };
  run_refusals(rows, [&] { return status_of(read_generated_id_activation(db(), GeneratedIdPolicy::NativeRangeV1)); });

  // Rows of the other policy are skipped, without the positive-id rule.
  fresh_manifest();
  // The HiloV1 reader skips the native row with table -5 instead of applying the positive-ID rule,
  // and table 4 is hi/lo but inactive, which leaves only {3}.
  unchecked(generated("(-5, 1, 'id', 1, 1), (3, 2, 'id', 1, 1), (4, 2, 'id', 1, 0)"));
  Result<std::vector<std::int64_t>> hilo = read_generated_id_activation(db(), GeneratedIdPolicy::HiloV1);
  ASSERT_TRUE(hilo.ok()) << hilo.error().diagnostic();
  EXPECT_EQ(*hilo, (std::vector<std::int64_t>{3}));
}

// Tables 5 and 9 with active hilo_v1 policies, 10 with an inactive one, 4 with native_range_v1.
const std::string kGeneratedTables =
    "INSERT INTO quorvel_tables VALUES (4, 1, 'n', 1, 'id', 1), (5, 1, 'a', 1, 'id', 1), "
    "(9, 1, 'b', 1, 'id', 1), (10, 1, 'c', 1, 'id', 1); " +
    generated("(4, 1, 'id', 1, 1), (5, 2, 'id', 1, 1), (9, 2, 'id', 1, 1), (10, 2, 'id', 1, 0)") + "; ";

std::string lease(const std::string& values) { return "INSERT INTO quorvel_hilo_leases VALUES " + values; }
// A fresh lease as the case names read it: block size 4096, next sequence 1, fence 0, and no owner
// or granted range.
constexpr const char* kFresh9 = "(9, 4096, 1, 0, NULL, NULL, NULL)";

TEST_F(GeneratedIdReaders, ActiveTablesAndLeasesValidate) {
  // Table 5's lease holds one full granted block, sequences 1 to 4096 with next sequence 4097 and
  // a 32-byte owner. Table 10 is inactive, so it needs no lease and is not listed.
  exec(kGeneratedTables + lease("(5, 4096, 4097, 3, randomblob(32), 1, 4096), ") + kFresh9);
  Result<ValidatedManifest> manifest = validate();
  ASSERT_TRUE(manifest.ok()) << manifest.error().diagnostic();
  EXPECT_EQ(manifest->native_range_tables, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(manifest->hilo_tables, (std::vector<std::int64_t>{5, 9}));
}

TEST_F(GeneratedIdReaders, HiloLeaseRefusals) {
  const char* conflict = "hi/lo lease metadata conflicts with its active table policy";
  const char* incoherent = "hi/lo lease metadata has an incoherent durable block";
  const std::string fresh5 = "(5, 4096, 1, 0, NULL, NULL, NULL), ";
  // A granted block must fit the 4096 block size (1 to 4097 does not), start at 1 or above, have a
  // 32-byte owner, and be followed directly by the next sequence (after 10 comes 11, not 12).
  // 2305843009213693953 is 2^61 + 1.
  const RefusalRow rows[] = {
      {"lease for another table", kGeneratedTables + lease(fresh5 + "(10, 4096, 1, 0, NULL, NULL, NULL)"),
       Reach::Validation, DC, conflict},
      {"missing lease", kGeneratedTables + lease("(5, 4096, 1, 0, NULL, NULL, NULL)"), Reach::Validation, DC,
       "hi/lo lease metadata must contain exactly one row per active hilo_v1 table"},
      {"block size", kGeneratedTables + lease(fresh5 + "(9, 4095, 1, 0, NULL, NULL, NULL)"), Reach::Direct, DC,
       conflict},
      {"next sequence beyond 2^61",
       kGeneratedTables + lease(fresh5 + "(9, 4096, 2305843009213693953, 1, randomblob(32), 2305843009213693952, "
                                         "2305843009213693952)"),
       Reach::Direct, DC, conflict},
      {"negative fence", kGeneratedTables + lease(fresh5 + "(9, 4096, 1, -1, NULL, NULL, NULL)"), Reach::Direct, DC,
       conflict},
      {"fresh with a last sequence", kGeneratedTables + lease(fresh5 + "(9, 4096, 1, 0, NULL, NULL, 7)"),
       Reach::Direct, DC, incoherent},
      {"4097 sequences", kGeneratedTables + lease(fresh5 + "(9, 4096, 4098, 1, randomblob(32), 1, 4097)"),
       Reach::Direct, DC, incoherent},
      {"short owner", kGeneratedTables + lease(fresh5 + "(9, 4096, 11, 1, randomblob(31), 1, 10)"), Reach::Direct,
       DC, incoherent},
      {"granted without owner", kGeneratedTables + lease(fresh5 + "(9, 4096, 11, 1, NULL, 1, 10)"), Reach::Direct,
       DC, incoherent},
      {"gap before next", kGeneratedTables + lease(fresh5 + "(9, 4096, 12, 1, randomblob(32), 1, 10)"),
       Reach::Direct, DC, incoherent},
      {"first sequence 0", kGeneratedTables + lease(fresh5 + "(9, 4096, 11, 1, randomblob(32), 0, 10)"),
       Reach::Direct, DC, incoherent},
  };
  // Direct rows get a catalog declaring tables 5 and 9 as hi/lo tables, matching the active list
  // {5, 9}.
  LogicalCatalog catalog;
  catalog.tables = {
      {5, 1, "a", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::HiloV1, "id"},
      {9, 1, "b", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::HiloV1, "id"}};
  const std::optional<LogicalCatalog> hilo_catalog = catalog;
  const std::vector<std::int64_t> active = {5, 9};
  run_refusals(rows, [&] { return read_hilo_leases(db(), hilo_catalog, active); });
}

TEST_F(GeneratedIdReaders, HiloLeasesNeedTheCatalogAndItsPolicy) {
  exec(kGeneratedTables + lease("(5, 4096, 1, 0, NULL, NULL, NULL)"));
  const std::vector<std::int64_t> active = {5};
  // Without the catalog the reader stops with an Internal error.
  EXPECT_TRUE(fails_with(read_hilo_leases(db(), std::nullopt, active), ErrorKind::Internal,
                         "hi/lo lease validation omitted the logical catalog"));
  LogicalCatalog native_only;
  native_only.tables = {
      {5, 1, "a", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::NativeRangeV1, "id"}};
  // A catalog that declares table 5 native-range, or that does not list it at all, gives the same
  // policy conflict.
  EXPECT_TRUE(fails_with(read_hilo_leases(db(), native_only, active), DC,
                         "hi/lo lease metadata conflicts with its active table policy"));
  EXPECT_TRUE(fails_with(read_hilo_leases(db(), LogicalCatalog{}, active), DC,
                         "hi/lo lease metadata conflicts with its active table policy"));
  unchecked("UPDATE quorvel_hilo_leases SET table_id = 0");
  const std::vector<std::int64_t> zero = {0};
  // Table 0 fails the positive-ID rule rather than the policy conflict, so the ID is checked
  // before the catalog lookup.
  EXPECT_TRUE(fails_with(read_hilo_leases(db(), native_only, zero), DC, "table IDs must be positive"));
}

}  // namespace
}  // namespace quorvel
