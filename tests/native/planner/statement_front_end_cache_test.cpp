#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "planner/logical_query_plan.h"
#include "planner/planner_fixture.h"
#include "planner/raw_statement_plan.h"
#include "planner/statement_front_end_cache.h"

namespace quorvel {
namespace {

using test_support::int_key_on_shard;
using test_support::planner_catalog;

constexpr auto kQuery = FrontEndOperation::Query;
constexpr char kCount[] = "one statement";

std::shared_ptr<const StatementFrontEnd> analyse(StatementFrontEndCache& cache, const std::string& sql,
                                                 std::uint64_t generation = 1) {
  return cache.analyse(kQuery, sql, generation, kCount);
}

std::string distinct_text(int n) { return "SELECT " + std::to_string(n); }

// A second request answers with the very analysis (or refusal) of the first.
TEST(StatementFrontEndCache, RemembersAnalysesAndRefusals) {
  struct Case {
    std::string sql;
    std::optional<ErrorKind> refusal;
  };
  const std::vector<Case> cases = {
      {"SELECT v FROM accounts WHERE id = ?", std::nullopt},
      {"SELECT FROM", ErrorKind::InvalidQuery},         // parse error
      {"SELECT 1; SELECT 2", ErrorKind::InvalidArgument},  // statement count
      {"", ErrorKind::InvalidArgument},
      {"PRAGMA user_version", ErrorKind::Unsupported},  // outside the common subset
      {"SELECT :name", ErrorKind::Unsupported},         // named placeholder
      {"SELECT ?0", ErrorKind::InvalidQuery},
  };
  StatementFrontEndCache cache;
  for (const Case& c : cases) {
    const std::uint64_t hits = cache.hits();
    std::shared_ptr<const StatementFrontEnd> cold = analyse(cache, c.sql);
    std::shared_ptr<const StatementFrontEnd> warm = analyse(cache, c.sql);
    EXPECT_EQ(cache.hits(), hits + 1) << c.sql;
    EXPECT_EQ(warm, cold) << c.sql;
    ASSERT_EQ(cold->ok(), !c.refusal) << c.sql;
    if (c.refusal) {
      EXPECT_EQ(cold->error().kind(), *c.refusal) << c.sql;
    }
  }
  EXPECT_EQ(analyse(cache, "SELECT 1; SELECT 2")->error().diagnostic(), kCount);
  EXPECT_EQ(cache.size(), cases.size());
}

// The key is the operation, the text byte for byte and the schema generation.
TEST(StatementFrontEndCache, KeysOnOperationTextAndGeneration) {
  StatementFrontEndCache cache;
  for (FrontEndOperation operation :
       {FrontEndOperation::Execute, FrontEndOperation::Query, FrontEndOperation::LogicalQuery}) {
    cache.analyse(operation, "SELECT 1", 1, kCount);
  }
  analyse(cache, "SELECT  1");
  analyse(cache, "select 1");
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.size(), 5u);
  analyse(cache, "SELECT 1", 2);
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.size(), 5u);  // the entry of generation 1 made way
  analyse(cache, "SELECT 1", 2);
  EXPECT_EQ(cache.hits(), 1u);
}

// Planning reads the live schema generation on every request: an analysis made before a
// migration is not reused after it, by raw or logical planning.
TEST(StatementFrontEndCache, SchemaGenerationChangeAnalysesAgain) {
  ManifestCatalog catalog = planner_catalog();
  const std::vector<SqlValue> params = {std::int64_t{int_key_on_shard(2)}};
  const std::string sql = "SELECT v FROM accounts WHERE id = ?";
  StatementFrontEndCache cache;
  auto plan_raw = [&] {
    Result<RawSqlPlan> plan = plan_raw_statement(catalog, cache, std::nullopt, sql, params, RawSqlOperation::Query);
    ASSERT_TRUE(plan.ok()) << plan.error().debug();
    EXPECT_EQ(plan->sql, "SELECT v FROM accounts WHERE id = ?1");
    EXPECT_EQ(plan->route.shard, 2);
  };
  auto plan_logical = [&] {
    Result<LogicalQueryPlan> plan = plan_logical_query(catalog, cache, sql, params);
    ASSERT_TRUE(plan.ok()) << plan.error().debug();
    EXPECT_EQ(plan->shards, std::vector<ShardIndex>{2});
  };

  plan_raw();
  plan_logical();
  EXPECT_EQ(cache.hits(), 0u);
  plan_raw();
  plan_logical();
  EXPECT_EQ(cache.hits(), 2u);

  catalog.logical.schema.schema_generation = catalog.logical.schema.schema_generation.load() + 1;
  plan_raw();
  plan_logical();
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  plan_raw();
  plan_logical();
  EXPECT_EQ(cache.hits(), 4u);
}

// Past its bound the least recently used entry leaves first.
TEST(StatementFrontEndCache, StaysWithinItsEntryBound) {
  constexpr int kBound = static_cast<int>(StatementFrontEndCache::kMaxEntries);
  StatementFrontEndCache cache;
  for (int n = 0; n < kBound; ++n) analyse(cache, distinct_text(n));
  EXPECT_EQ(cache.size(), StatementFrontEndCache::kMaxEntries);
  analyse(cache, distinct_text(0));  // now the most recently used
  EXPECT_EQ(cache.hits(), 1u);

  for (int n = kBound; n < kBound + 10; ++n) analyse(cache, distinct_text(n));
  EXPECT_EQ(cache.size(), StatementFrontEndCache::kMaxEntries);
  analyse(cache, distinct_text(0));
  EXPECT_EQ(cache.hits(), 2u);
  analyse(cache, distinct_text(1));  // among the ten left out
  EXPECT_EQ(cache.hits(), 2u);
  analyse(cache, distinct_text(kBound + 9));
  EXPECT_EQ(cache.hits(), 3u);
  EXPECT_EQ(cache.size(), StatementFrontEndCache::kMaxEntries);
}

// A text of the text limit is kept when its analysis fits; a longer one is analysed every
// time and pushes out nothing.
TEST(StatementFrontEndCache, KeepsNoTextPastItsTextLimit) {
  StatementFrontEndCache cache;
  analyse(cache, distinct_text(0));
  std::string widest = "SELECT 1";
  widest.resize(StatementFrontEndCache::kMaxTextBytes, ' ');
  analyse(cache, widest);
  EXPECT_EQ(cache.size(), 2u);
  const std::size_t held = cache.held_bytes();
  const std::string too_long = widest + " ";
  EXPECT_NE(analyse(cache, too_long), analyse(cache, too_long));
  EXPECT_EQ(cache.hits(), 0u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.held_bytes(), held);
  EXPECT_TRUE(analyse(cache, widest)->ok());
  analyse(cache, distinct_text(0));
  EXPECT_EQ(cache.hits(), 2u);

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);
}

// An INSERT of rows of three placeholders, about `text_bytes` long; `n` tells texts apart.
std::string placeholder_rows(std::size_t text_bytes, int n) {
  std::string sql = "INSERT INTO events" + std::to_string(n) + " (k, kind, payload) VALUES (?, ?, ?)";
  while (sql.size() + 11 <= text_bytes) sql += ", (?, ?, ?)";
  return sql;
}

// The count is the memory the entries hold, the arena's whole blocks included, and never
// passes the budget, whatever the texts: least recently used entries leave to make room,
// and an analysis larger than the budget is handed out but not kept.
TEST(StatementFrontEndCache, StaysWithinItsMemoryBudget) {
  StatementFrontEndCache cache;
  auto check_bound = [&] {
    EXPECT_LE(cache.held_bytes(), StatementFrontEndCache::kMaxHeldBytes);
    EXPECT_LE(cache.size(), StatementFrontEndCache::kMaxEntries);
  };

  // Short texts: the entry bound binds first, some 1.5 to 6 KiB an entry.
  for (int n = 0; n < 80; ++n) {
    analyse(cache, n % 2 == 0 ? distinct_text(n) : "SELECT v FROM accounts WHERE id = " + std::to_string(n));
    check_bound();
  }
  EXPECT_EQ(cache.size(), StatementFrontEndCache::kMaxEntries);
  EXPECT_LT(cache.held_bytes(), StatementFrontEndCache::kMaxEntries * 6 * 1024);

  // Dense texts of 1 to 16 KiB among them.
  std::size_t largest_kept = 0;
  int refused = 0;
  for (std::size_t kib = 1; kib <= 16; ++kib) {
    const std::string sql = placeholder_rows(kib * 1024, static_cast<int>(kib));
    ASSERT_LE(sql.size(), StatementFrontEndCache::kMaxTextBytes);
    const std::uint64_t hits = cache.hits();
    const std::size_t held = cache.held_bytes();
    const std::size_t size = cache.size();
    std::shared_ptr<const StatementFrontEnd> front_end = analyse(cache, sql);
    ASSERT_TRUE(front_end->ok()) << front_end->error().debug();
    check_bound();
    const std::size_t arena = (*front_end)->batch.checked.parsed.held_bytes();
    EXPECT_GT(arena, sql.size());
    EXPECT_GE((*front_end)->held_bytes(), arena);
    if ((*front_end)->held_bytes() > StatementFrontEndCache::kMaxHeldBytes) {
      // Analysed every time, and nothing made way for it.
      EXPECT_NE(analyse(cache, sql), front_end);
      EXPECT_EQ(cache.hits(), hits);
      EXPECT_EQ(cache.held_bytes(), held);
      EXPECT_EQ(cache.size(), size);
      ++refused;
      continue;
    }
    // Kept: it counts at least its analysis, arena blocks and all, and others made way.
    EXPECT_GE(cache.held_bytes(), (*front_end)->held_bytes());
    EXPECT_EQ(analyse(cache, sql), front_end);
    EXPECT_EQ(cache.hits(), hits + 1);
    largest_kept = std::max(largest_kept, sql.size());
  }
  EXPECT_GE(largest_kept, 2u * 1024);
  EXPECT_GT(refused, 0);

  // Short texts again: the dense entries leave as the least recently used.
  for (int n = 0; n < 80; ++n) {
    analyse(cache, distinct_text(1000 + n));
    check_bound();
  }
  EXPECT_EQ(cache.size(), StatementFrontEndCache::kMaxEntries);
}

}  // namespace
}  // namespace quorvel
