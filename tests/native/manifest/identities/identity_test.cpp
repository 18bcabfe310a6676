// Golden values come from identity_golden_values.py (independent BLAKE3 over hand-built streams).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"
#include "manifest/identities/ddl_bridge_identity.h"
#include "manifest/identities/migration_identity.h"
#include "manifest/identities/provisioning_identity.h"

namespace quorvel {
namespace {

// Tests the identities the manifest derives by hashing. A migration id covers the exact SQL bytes
// and enforces storage limits. A per-dialect identity covers generated-table DDL and wraps any
// limit failure as a nested source error. Bridge table declarations are validated and compared
// field by field. A provisioning identity covers a declaration list in canonical order, a shard
// count and a schema digest. Results are compared as hex text through hex, which renders a Digest
// with hex_bytes, and each test builds its own inputs with no shared state.
std::string hex(const Digest& digest) { return hex_bytes(digest); }

// The two inputs differ by a single space, and their distinct goldens show that no whitespace
// normalisation happens before hashing.
TEST(MigrationIdentity, HashesTheExactSqlBytes) {
  Result<Digest> packed = schema_migration_id("CREATE TABLE t(x)");
  Result<Digest> spaced = schema_migration_id("CREATE TABLE t (x)");
  ASSERT_TRUE(packed.ok() && spaced.ok());
  EXPECT_EQ(hex(*packed), "05ebebc2fa21b9c66d004642d565235dac1139e549014543563b5718b182083c");
  EXPECT_EQ(hex(*spaced), "4eca08aa2ba32456ce14daa1f2cb07873051fe7c7b004ab59af57b55577834f8");
}

// The cases bracket each limit: exactly 65536 bytes passes and 65537 fails, a one-byte input
// passes, and a NUL byte is refused whether it is the whole input or trails valid SQL; the
// explicit length 10 keeps the trailing NUL inside the std::string.
TEST(MigrationIdentity, EnforcesStorageLimits) {
  struct Case {
    std::string sql;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {std::string(65536, 'x'), nullptr},
      {"x", nullptr},
      {"", "schema migration SQL cannot be empty"},
      {std::string(65537, 'x'), "schema migration SQL exceeds the 65536-byte limit"},
      {std::string(1, '\0'), "schema migration SQL cannot contain a NUL byte"},
      {std::string("SELECT 1;\0", 10), "schema migration SQL cannot contain a NUL byte"},
  };
  for (const Case& c : cases) {
    Result<Digest> id = schema_migration_id(c.sql);
    if (c.message == nullptr) {
      // Streaming the size rather than the SQL keeps a failure report short for the 65536-byte
      // case.
      EXPECT_TRUE(id.ok()) << c.sql.size();
      continue;
    }
    ASSERT_FALSE(id.ok()) << c.message;
    // Every refusal must be InvalidArgument with the exact diagnostic text, so the wording is part
    // of what callers rely on.
    EXPECT_EQ(id.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(id.error().diagnostic(), c.message);
  }
}

constexpr const char* kDdlSource = "CREATE TABLE t (id INTEGER PRIMARY KEY)";

TEST(DdlIdentity, MatchesGoldenStreamPerDialect) {
  const char* golden[] = {
      "744a42de8be20275b08a4a0833b6f9f968be9d002f6fb94ea1f3f5d28a8a65bf",
      "9e6f28f1df472251ef1ab1798d6f91007fab46b21d890471386b1fef65bb75cd",
      "27abe22454cf8b82647b549a571d708d01d4b87ee2b7cb06d4dae30ece9f549e",
  };
  // Dialects 0, 1 and 2 each have their own golden, indexed by the same value, so the dialect byte
  // enters the hash along with the source.
  for (std::uint8_t dialect = 0; dialect < 3; ++dialect) {
    Result<Digest> id = generated_table_ddl_identity(dialect, kDdlSource);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(hex(*id), golden[dialect]) << int(dialect);
  }
  // Only the case of the final letter changes, which shows the source is hashed byte for byte
  // rather than case-folded.
  Result<Digest> changed = generated_table_ddl_identity(0, "CREATE TABLE t (id INTEGER PRIMARY KEy)");
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(hex(*changed), golden[0]);
}

// The DDL identity reuses the migration storage limits; the outer error carries its own diagnostic
// while the migration limit message survives as source(), so both reasons can be reported.
TEST(DdlIdentity, SourceOutsideLimitsKeepsTheReasonAsSource) {
  Result<Digest> id = generated_table_ddl_identity(0, std::string(65537, 'x'));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(id.error().diagnostic(), "generated-table source SQL violates its storage limits");
  ASSERT_NE(id.error().source(), nullptr);
  EXPECT_EQ(id.error().source()->display(), "schema migration SQL exceeds the 65536-byte limit");
}

TEST(DdlIdentity, BridgeDeclarationIsShardedNativeRangeOnTheGeneratedColumn) {
  // A valid bridge yields a sharded Int64 placement keyed on the given column, the NativeRangeV1
  // policy, the same column as generated column, and the passed database id.
  Result<TableDeclaration> declaration = validate_ddl_bridge_declaration(3, "orders", "order_id");
  ASSERT_TRUE(declaration.ok()) << declaration.error().diagnostic();
  EXPECT_EQ(*declaration, (TableDeclaration{3, "orders", TablePlacement::sharded("order_id", ShardKeyType::Int64),
                                            GeneratedIdPolicy::NativeRangeV1, "order_id"}));
  // Each pair is refused with kCatalogIdentifierMessage: a quorvel_id column, a table name with an
  // upper-case letter, and a sqlite_-prefixed table name.
  for (auto [table, column] : {std::pair{"orders", "quorvel_id"}, std::pair{"Orders", "id"},
                               std::pair{"sqlite_x", "id"}}) {
    Result<TableDeclaration> refused = validate_ddl_bridge_declaration(1, table, column);
    ASSERT_FALSE(refused.ok()) << table << " " << column;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().diagnostic(), kCatalogIdentifierMessage);
  }
}

TEST(DdlIdentity, DeclarationMatchComparesEveryField) {
  const TableDeclaration base{1, "t", TablePlacement::sharded("id", ShardKeyType::Int64),
                              GeneratedIdPolicy::NativeRangeV1, "id"};
  struct Case {
    const char* what;
    TableDeclaration other;
    bool matches;
  };
  // The lambda copies base, applies one mutation and returns the copy, so each case differs from
  // base in exactly one field.
  auto with = [&](auto change) {
    TableDeclaration changed = base;
    change(changed);
    return changed;
  };
  // There is one case per field, including both parts of the sharded placement, so a comparison
  // that skipped any field would fail its case.
  const Case cases[] = {
      {"same", base, true},
      {"database", with([](auto& d) { d.database_id = 2; }), false},
      {"name", with([](auto& d) { d.table_name = "u"; }), false},
      {"key type", with([](auto& d) { d.placement.shard_key_type = ShardKeyType::Text; }), false},
      {"key column", with([](auto& d) { d.placement.shard_key_column = "k"; }), false},
      {"generated column", with([](auto& d) { d.generated_column = "k"; }), false},
      {"policy", with([](auto& d) { d.generated_id_policy = GeneratedIdPolicy::HiloV1; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ddl_declaration_matches(base, c.other), c.matches) << c.what;

  // Global and catalog placements carry no shard key, and with every other field identical the
  // match still tells them apart by placement kind alone.
  const TableDeclaration global_a{1, "g", TablePlacement::global(), GeneratedIdPolicy::None, {}};
  EXPECT_TRUE(ddl_declaration_matches(global_a, global_a));
  TableDeclaration catalog_b = global_a;
  catalog_b.placement = TablePlacement::catalog();
  EXPECT_FALSE(ddl_declaration_matches(global_a, catalog_b));
}

// Four declarations already in the order that declaration_precedes produces, as the ordering test
// checks; together they cover Int64 and Text shard keys, a global placement, and the None,
// NativeRangeV1 and HiloV1 policies.
std::vector<TableDeclaration> golden_declarations() {
  return {
      {1, "accounts", TablePlacement::sharded("id", ShardKeyType::Int64), GeneratedIdPolicy::NativeRangeV1, "id"},
      {1, "events", TablePlacement::global(), GeneratedIdPolicy::None, {}},
      {2, "tags", TablePlacement::sharded("name", ShardKeyType::Text), GeneratedIdPolicy::None, {}},
      {2, "tickets", TablePlacement::sharded("ticket_id", ShardKeyType::Int64), GeneratedIdPolicy::HiloV1,
       "ticket_id"},
  };
}

// Byte i is set to i, giving 0, 1, …, 31 for the 32-byte digest, so every byte is distinct.
Digest counting_digest() {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  return digest;
}

TEST(ProvisioningIdentity, MatchesGoldenStreams) {
  const std::vector<TableDeclaration> declarations = golden_declarations();
  // The same declarations and digest with shard counts 4 and 5 give different goldens, so the
  // shard count is hashed; the third call hashes a one-declaration prefix with count 2 and a
  // default-constructed Digest.
  EXPECT_EQ(hex(table_provisioning_identity(declarations, 4, counting_digest())),
            "7c2fdf95a3beab5419043c02aca24ddbfa8f8141720f14169a84e49671459719");
  EXPECT_EQ(hex(table_provisioning_identity(declarations, 5, counting_digest())),
            "6fd0a954fe0cf7844a340e7050e1aee02e1c4059dc59de841e3cf93fb3872c66");
  EXPECT_EQ(hex(table_provisioning_identity(std::span(declarations).first(1), 2, Digest{})),
            "7193da28b0a8ebdd633ad15e9d5ee4f844f9dab0272059e8ed445d1522fc5ec4");
}

TEST(ProvisioningIdentity, CanonicalOrderMakesOrderIrrelevant) {
  std::vector<TableDeclaration> shuffled = golden_declarations();
  // The two swaps reverse the four entries (0↔3, 1↔2), so sorting must rebuild the whole order
  // rather than fix one adjacent pair.
  std::swap(shuffled[0], shuffled[3]);
  std::swap(shuffled[1], shuffled[2]);
  std::sort(shuffled.begin(), shuffled.end(), declaration_precedes);
  EXPECT_EQ(shuffled, golden_declarations());
  // Flipping the lowest bit of the final byte changes the identity, so the schema digest is hashed
  // through its last byte.
  Digest other = counting_digest();
  other[31] ^= 1;
  EXPECT_NE(table_provisioning_identity(shuffled, 4, other),
            table_provisioning_identity(shuffled, 4, counting_digest()));
}

}  // namespace
}  // namespace quorvel
