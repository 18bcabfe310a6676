// Native-range registration on one shard: the seed of each sequence state, its repetition,
// every refusal with the shard left as it was, and the allocator state it leaves valid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_rules_fixture.h"
#include "registered_root_fixture.h"
#include "storage/native_range_registration.h"

namespace quorvel::test_support {
namespace {

// items and parts have INTEGER PRIMARY KEY AUTOINCREMENT columns, so they keep sqlite_sequence
// rows. plain has a rowid alias without AUTOINCREMENT and is refused for native_range_v1.
constexpr char kSchema[] =
    "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
    "CREATE TABLE parts (id INTEGER PRIMARY KEY AUTOINCREMENT);"
    "CREATE TABLE plain (id INTEGER PRIMARY KEY);";
constexpr char kItemsSeq[] = "SELECT seq FROM sqlite_sequence WHERE name = 'items'";
constexpr std::uint16_t kShard = 3;

// A table declared in database 1, sharded and generated on id under NativeRangeV1.
TableDeclaration native(std::string table) {
  return declaration_of(sharded_entry(1, std::move(table), "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1));
}

// The first value of the slot's native range. For slot 3 this is 2^62 + 3·2^52, as the first test
// checks.
std::int64_t low(std::uint16_t slot) { return native_range_of_slot(slot).low; }

class NativeRangeRegistrationTest : public ::testing::Test {
 protected:
  // Every test gets a fresh temporary root with four registered shards built from kSchema. Shard
  // 3's file is read and written directly over plain connections.
  NativeRangeRegistrationTest() : root_(make_registered_root(dir_, 4, kSchema)) {}
  void on_shard(std::string_view sql) { run_sql(shard_path(root_, kShard), sql); }
  std::optional<std::int64_t> seq() const { return read_shard_int(root_, kShard, kItemsSeq); }
  // Every sequence row of items, whatever its type.
  std::optional<std::string> sequence_rows() const {
    SqliteConnection connection = open_plain_connection(shard_path(root_, kShard));
    SqliteStatement statement = must(connection.prepare(
        "SELECT group_concat(quote(seq), ',') FROM sqlite_sequence WHERE name = 'items'"));
    must(statement.step());
    return must(statement.read_optional_text(0));
  }
  Status register_items() { return register_native_range(root_, std::vector{native("items")}, kShard); }

  TempDir dir_{"quorvel-native-range"};
  StorageRoot root_;
};

TEST_F(NativeRangeRegistrationTest, SeedsTheShardsActiveRangeOnce) {
  // Registration raises the sequence to the range's low end, and repeating it leaves the sequence
  // there.
  ASSERT_TRUE(is_ok(register_items()));
  EXPECT_EQ(seq(), low(kShard));
  EXPECT_EQ(seq(), (std::int64_t{1} << 62) + 3 * (std::int64_t{1} << 52));
  ASSERT_TRUE(is_ok(register_items()));
  EXPECT_EQ(seq(), low(kShard));
  // The first ID SQLite then hands out has local sequence 1, and the allocator state is valid.
  on_shard("INSERT INTO items (v) VALUES ('a')");
  EXPECT_EQ(read_shard_int(root_, kShard, "SELECT id FROM items"), low(kShard) + 1);
  // Marking items as a native-range table in the catalog makes the validated open check the
  // sequence state that registration and the insert left.
  root_.catalog->logical.tables = {sharded_entry(1, "items", "id", ShardKeyType::Int64, GeneratedIdPolicy::NativeRangeV1)};
  root_.catalog->native_range_tables = {1};
  EXPECT_TRUE(is_ok(open_validated_shard_connection(root_, kShard)));
}

TEST_F(NativeRangeRegistrationTest, SequenceStatesBeforeRegistration) {
  struct Case {
    const char* name;
    std::string seed;
    std::int64_t after;  // 0: refused with `refusal`
    std::string refusal;
  };
  // low(1) + 5 lies inside slot 1's range, not the range of shard 3.
  const std::string conflict = std::to_string(low(1) + 5);
  const Case cases[] = {
      {"a plain sequence is raised", "INSERT INTO items (v) VALUES ('a'); DELETE FROM items;", low(kShard), ""},
      {"a sequence inside the active range stays", "INSERT INTO sqlite_sequence VALUES ('items', " +
                                                       std::to_string(low(kShard) + 10) + ")",
       low(kShard) + 10, ""},
      {"a sequence of another owner", "INSERT INTO sqlite_sequence VALUES ('items', " + conflict + ")", 0,
       "table items on physical shard 3 has sqlite_sequence value " + conflict +
           " in a conflicting native allocation-owner range"},
      {"two sequence rows", "INSERT INTO sqlite_sequence VALUES ('items', 1), ('items', 2)", 0,
       "table items on physical shard 3 must have at most one integer sqlite_sequence row before native_range_v1 "
       "registration"},
      {"a text sequence", "INSERT INTO sqlite_sequence VALUES ('items', 'x')", 0,
       "table items on physical shard 3 must have at most one integer sqlite_sequence row before native_range_v1 "
       "registration"},
      {"a row in the table", "INSERT INTO items (v) VALUES ('a')", 0,
       "table items must remain empty on physical shard 3 while native_range_v1 is provisioned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table and an empty sequence before seeding its own state.
    // after = 0 marks a refusal, and a refused case must leave the sequence rows exactly as they
    // were.
    on_shard("DELETE FROM items; DELETE FROM sqlite_sequence;");
    on_shard(c.seed);
    const std::optional<std::string> before = sequence_rows();
    const Status result = register_items();
    if (c.after != 0) {
      EXPECT_TRUE(is_ok(result));
      EXPECT_EQ(seq(), c.after);
    } else {
      expect_error(result, ErrorKind::FailedPrecondition, c.refusal);
      EXPECT_EQ(sequence_rows(), before);
    }
  }
}

// parts has a row, so registering items and parts together is refused at parts. items, listed
// first, is left with no sequence row.
TEST_F(NativeRangeRegistrationTest, ARefusalLeavesEarlierTablesUnseeded) {
  on_shard("INSERT INTO parts DEFAULT VALUES");
  const std::vector<TableDeclaration> declarations = {native("items"), native("parts")};
  expect_error(register_native_range(root_, declarations, kShard), ErrorKind::FailedPrecondition,
               "table parts must remain empty on physical shard 3 while native_range_v1 is provisioned");
  EXPECT_EQ(seq(), std::nullopt);
  // plain's id lacks AUTOINCREMENT, so it fails the column-shape rule.
  expect_error(register_native_range(root_, std::vector{native("plain")}, kShard), ErrorKind::FailedPrecondition,
               "generated column id on table plain must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard 3");
}

TEST_F(NativeRangeRegistrationTest, TheOwnerMapDecidesTheRange) {
  // Declarations without native_range_v1 need no owner map and open no shard.
  const std::vector<TableDeclaration> none = {declaration_of(global_entry(1, "g"))};
  root_.catalog->allocation_owners.reset();
  EXPECT_TRUE(is_ok(register_native_range(root_, none, 9)));
  expect_error(register_items(), ErrorKind::DataCorruption,
               "native_range_v1 registration requires a durable allocation-owner map");
  // The rebuilt map has no owner for shard 3, so registration fails as DataCorruption and still
  // seeds nothing.
  root_.catalog->allocation_owners = must(build_allocation_owner_map(2, {{0, 0, false}, {1, 1, false}}));
  expect_error(register_items(), ErrorKind::DataCorruption, "physical shard 3 has no durable native-range allocation owner");
  EXPECT_EQ(seq(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::test_support
