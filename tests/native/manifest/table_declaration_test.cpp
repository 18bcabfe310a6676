/*
 * Tests table declarations. new_table_declaration accepts "orders" with no generated-ID policy and
 * refuses "quorvel_orders" with InvalidArgument. generated_id_column_rules attaches a generated-ID
 * policy only to a Sharded placement whose Int64 shard key is the named column.
 * declaration_precedes orders declarations by database, then by name bytes. declarations_equal
 * spots a change in list length, policy or placement between declarations and catalog entries.
 */
#include <gtest/gtest.h>

#include "manifest/table_declaration.h"

namespace quorvel {
namespace {

// A successful declaration starts with policy None. The refusal returns the shared catalog
// identifier message, not one specific to the table name.
TEST(TableDeclaration, ConstructorChecksTheTableName) {
  Result<TableDeclaration> ok = new_table_declaration(1, "orders", TablePlacement::global());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->generated_id_policy, GeneratedIdPolicy::None);
  Result<TableDeclaration> bad = new_table_declaration(1, "quorvel_orders", TablePlacement::global());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().diagnostic(), kCatalogIdentifierMessage);
}

TEST(TableDeclaration, GeneratedIdColumnRules) {
  struct Case {
    TablePlacement placement;
    GeneratedIdPart part;
    // nullptr marks a case that must succeed and carry the policy and column onto the returned
    // declaration.
    const char* message;  // null: attached
  };
  using P = GeneratedIdPolicy;
  // Policy None with an empty column passes even on a Global table. The later cases each break one
  // rule: placement not Sharded, shard key not Int64 (Text "code"), and generated column not the
  // shard key ("other" versus "id"). Each message names the policy in its lowercase form.
  const Case cases[] = {
      {TablePlacement::sharded("id", ShardKeyType::Int64), {P::NativeRangeV1, "id"}, nullptr},
      {TablePlacement::sharded("id", ShardKeyType::Int64), {P::HiloV1, "id"}, nullptr},
      {TablePlacement::global(), {P::None, ""}, nullptr},
      {TablePlacement::global(), {P::NativeRangeV1, "id"},
       "native_range_v1 generated IDs require Sharded table placement"},
      {TablePlacement::catalog(), {P::HiloV1, "id"}, "hilo_v1 generated IDs require Sharded table placement"},
      {TablePlacement::sharded("code", ShardKeyType::Text), {P::HiloV1, "code"},
       "hilo_v1 generated IDs require an Int64 shard key, but table shard key code has a different type"},
      {TablePlacement::sharded("id", ShardKeyType::Int64), {P::NativeRangeV1, "other"},
       "native_range_v1 generated column other must be the table shard key id"},
  };
  for (const Case& c : cases) {
    Result<TableDeclaration> base = new_table_declaration(1, "t", c.placement);
    ASSERT_TRUE(base.ok());
    // The input is the declaration already built from the placement, and the result is checked
    // separately from it.
    Result<TableDeclaration> result = generated_id_column_rules(*base, c.part);
    if (c.message == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().diagnostic();
      EXPECT_EQ(result->generated_id_policy, c.part.policy);
      EXPECT_EQ(result->generated_column, c.part.column);
      // Skips the failure assertions that follow, which only apply to cases with a message.
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }
}

TEST(TableDeclaration, CanonicalOrderIsDatabaseThenNameBytes) {
  // Builds the aggregate directly rather than through new_table_declaration, so no name check runs
  // here.
  auto declaration = [](std::uint64_t database, const char* name) {
    return TableDeclaration{database, name, TablePlacement::global(), GeneratedIdPolicy::None, {}};
  };
  // A name that is a prefix of another sorts first: "ab" before "abc".
  EXPECT_TRUE(declaration_precedes(declaration(1, "ab"), declaration(1, "abc")));
  EXPECT_FALSE(declaration_precedes(declaration(1, "abc"), declaration(1, "ab")));
  // The database is compared before the name, so database 1 "b" precedes database 2 "a" even
  // though "a" < "b".
  EXPECT_TRUE(declaration_precedes(declaration(1, "b"), declaration(2, "a")));
  // The order is strict: a declaration never precedes an equal one.
  EXPECT_FALSE(declaration_precedes(declaration(1, "a"), declaration(1, "a")));
}

TEST(TableDeclaration, DeclarationsEqualCatalogTables) {
  const std::vector<TableDeclaration> declarations = {
      {1, "a", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::NativeRangeV1, "id"},
      {1, "b", TablePlacement::global(), GeneratedIdPolicy::None, {}},
  };
  std::vector<TableCatalogEntry> tables = {
      {10, 1, "a", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::NativeRangeV1, "id"},
      {11, 1, "b", TablePlacement::global(), GeneratedIdPolicy::None, {}},
  };
  EXPECT_TRUE(declarations_equal(declarations, tables));
  // A catalog list shorter by one entry is unequal even though its first entry matches.
  EXPECT_FALSE(declarations_equal(declarations, std::span(tables).first(1)));
  tables[0].generated_id_policy = GeneratedIdPolicy::HiloV1;
  EXPECT_FALSE(declarations_equal(declarations, tables));
  // Each mutation is undone before the next one, so every false result comes from one changed
  // field.
  tables[0].generated_id_policy = GeneratedIdPolicy::NativeRangeV1;
  tables[1].placement = TablePlacement::catalog();
  EXPECT_FALSE(declarations_equal(declarations, tables));
}

}  // namespace
}  // namespace quorvel
