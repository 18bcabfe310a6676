#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/logical_query.h"
#include "engine/scatter_query.h"
#include "sqlite/statement_execution.h"
#include "storage/root_coordination.h"

namespace quorvel {
namespace {

using test_support::EngineFixture;
using test_support::eventually;
using test_support::fails_with;
using test_support::is_ok;
using test_support::must;

constexpr char kMainFileQuery[] = "SELECT file FROM pragma_database_list WHERE name = 'main'";
// Three rows per shard: the shard's file name next to 1, 2 and 3.
constexpr char kThreeRowsQuery[] =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
    "SELECT file, i FROM n, pragma_database_list WHERE name = 'main'";

std::vector<ShardIndex> shard_range(ShardIndex first, ShardIndex end) {
  std::vector<ShardIndex> shards;
  for (ShardIndex s = first; s < end; ++s) shards.push_back(s);
  return shards;
}

std::string shard_of_file(const SqlValue& file) {
  const std::string& path = std::get<SqlText>(file).bytes;
  return path.substr(path.size() - std::string("0000.sqlite").size(), 4);
}

// Logical reads whose plans are given, on engines of any shard count.
class ScatterQueryTest : public EngineFixture {
 protected:
  DatabaseHandle open_engine(std::uint16_t shards, EngineConfig config = test_support::small_config(1, 1)) {
    OpenOptions opened = options(std::move(config), shards);
    opened.data_directory = (directory_ / ("db" + std::to_string(next_root_++))).string();
    return open(std::move(opened));
  }

  // query_logical past its planning: request setup, gate admission and session lock as the
  // operation takes them, then the plan.
  Result<LogicalQueryOutcome> run_plan(const EmbeddedSession& session, std::vector<ShardIndex> shards,
                                       std::string sql, RequestOptions request = default_request_options()) {
    const std::shared_ptr<const Engine> engine = session.database.engine;
    QV_ASSIGN_OR_RETURN(RequestContext context, begin_engine_request(request_setup(*engine), std::move(request)));
    SchemaOperationGuard gate = must(admit_schema_operation(engine->storage->coordination->gate));
    SessionLock lock = must(lock_open_session(engine->engine_id, session.session, context));
    return run_logical_query_plan(runtime_, engine, session.session.session_id, context,
                                  LogicalQueryHolds{std::move(gate), std::move(lock)},
                                  LogicalQueryPlan{std::move(shards), std::move(sql)}, {});
  }

  // Shards whose connection semaphore has a permit taken now.
  static std::vector<ShardIndex> busy_shards(const DatabaseHandle& database) {
    std::vector<ShardIndex> busy;
    for (const auto& pool : database.engine->shard_pools) {
      if (pool->connections()->available_permits() < database.engine->config.connections_per_shard) {
        busy.push_back(pool->shard());
      }
    }
    return busy;
  }

  // Every permit, admission and lease of the request is back where it started.
  static void expect_everything_released(const DatabaseHandle& database, const EmbeddedSession& session) {
    const Engine& engine = *database.engine;
    for (const auto& pool : engine.shard_pools) {
      SCOPED_TRACE("shard " + std::to_string(pool->shard()));
      EXPECT_EQ(pool->connections()->available_permits(), engine.config.connections_per_shard);
      EXPECT_EQ(pool->admission()->available_permits(),
                engine.config.connections_per_shard + engine.config.queue_capacity_per_shard);
    }
    EXPECT_EQ(engine.blocking_pool->available_permits(), engine.blocking_pool->size());
    EXPECT_EQ(engine.storage->coordination->gate->admitted(), 0u);
    EXPECT_TRUE(session.session.record->try_lock().has_value());
  }

  int next_root_ = 0;
};

TEST_F(ScatterQueryTest, RowsComeShardByShardInPlanOrder) {
  DatabaseHandle database = open_engine(5);
  EmbeddedSession session = open_session(database);
  const std::vector<std::vector<ShardIndex>> plans = {{0, 1, 2, 3, 4}, {1, 4}, {3}};
  for (const std::vector<ShardIndex>& plan : plans) {
    LogicalQueryOutcome outcome = must(run_plan(session, plan, kThreeRowsQuery));
    EXPECT_EQ(outcome.shards, plan);
    ASSERT_EQ(outcome.result.row_count(), 3 * plan.size());
    for (std::size_t r = 0; r < outcome.result.row_count(); ++r) {
      char expected[8];
      std::snprintf(expected, sizeof expected, "%04u", static_cast<unsigned>(plan[r / 3]));
      EXPECT_EQ(shard_of_file(outcome.result.row(r)[0]), expected);
      EXPECT_EQ(outcome.result.row(r)[1], SqlValue(std::int64_t(r % 3 + 1)));
    }
    expect_everything_released(database, session);
  }
}

// Two shards of three rows each: the limits hold over both together, exactly at the total.
TEST_F(ScatterQueryTest, RowAndByteLimitsHoldOverTheWholeScatter) {
  EngineConfig probe_config = test_support::small_config(1, 1);
  DatabaseHandle probe = open_engine(2, probe_config);
  const std::uint64_t total_bytes =
      result_set_logical_bytes(must(run_plan(open_session(probe), {0, 1}, kThreeRowsQuery)).result);
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {{6, total_bytes, std::nullopt},
                        {5, total_bytes, kRowLimitExceeded},
                        {6, total_bytes - 1, kByteLimitExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_rows) + " rows, " + std::to_string(c.max_bytes) + " bytes");
    EngineConfig config = test_support::small_config(1, 1);
    config.max_result_rows = c.max_rows;
    config.max_result_bytes = c.max_bytes;
    DatabaseHandle database = open_engine(2, config);
    EmbeddedSession session = open_session(database);
    Result<LogicalQueryOutcome> outcome = run_plan(session, {0, 1}, kThreeRowsQuery);
    if (c.error) {
      EXPECT_TRUE(fails_with(outcome, ErrorKind::LimitExceeded, *c.error));
    } else {
      ASSERT_TRUE(is_ok(outcome));
      EXPECT_EQ(outcome->result.row_count(), 6u);
    }
    expect_everything_released(database, session);
  }
}

// Twelve targets whose reads never end on their own: the first eight start, the others wait
// for one of them to end with a result; cancelling stops them all before the call returns.
TEST_F(ScatterQueryTest, AtMostEightShardReadsRunAtOnce) {
  DatabaseHandle database = open_engine(12);
  EmbeddedSession session = open_session(database);
  RequestOptions request = default_request_options();
  CancellationToken token = request.token;
  std::future<Result<LogicalQueryOutcome>> running = std::async(std::launch::async, [&] {
    return run_plan(session, shard_range(0, 12), test_support::kEndlessQuery, std::move(request));
  });
  const BlockingEnginePool& blocking = *database.engine->blocking_pool;
  ASSERT_TRUE(eventually([&] {
    return busy_shards(database).size() == kMaxRunningScatterShards &&
           blocking.available_permits() == blocking.size() - kMaxRunningScatterShards;
  }));
  EXPECT_EQ(busy_shards(database), shard_range(0, 8));
  // The coordinating task holds the session until every shard has ended.
  EXPECT_FALSE(session.session.record->try_lock().has_value());
  token.cancel();
  EXPECT_TRUE(fails_with(running.get(), ErrorKind::Cancelled, test_support::kCancelledMessage));
  expect_everything_released(database, session);
  EXPECT_TRUE(is_ok(run_plan(session, shard_range(0, 12), kMainFileQuery)));
}

// A shard that cannot be checked out fails the scatter while the others read: they are
// stopped through the scatter token and waited for, no further target starts, and the
// failing shard's error is the result.
TEST_F(ScatterQueryTest, AFailingShardStopsTheOthersAndEveryPermitComesBack) {
  DatabaseHandle database = open_engine(12);
  EmbeddedSession session = open_session(database);
  {
    // Shard 3's connection and its one queue place are taken, so its checkout is refused.
    Parker parker;
    ShardConnectionAcquire held(database.engine->shard_pools, 3, ConnectionOwner::unscoped(), parker, HeldBeneath());
    park_until_ready(parker, held);
    ConnectionLease lease = must(held.take());
    Parker queued_parker;
    ShardConnectionAcquire queued(database.engine->shard_pools, 3, ConnectionOwner::unscoped(), queued_parker,
                                  HeldBeneath());
    EXPECT_TRUE(fails_with(run_plan(session, shard_range(0, 12), test_support::kEndlessQuery), ErrorKind::Busy,
                           "shard 3 connection queue is full"));
  }
  expect_everything_released(database, session);
}

TEST_F(ScatterQueryTest, ADeadlineStopsEveryShardBeforeTheCallReturns) {
  DatabaseHandle database = open_engine(3);
  EmbeddedSession session = open_session(database);
  EXPECT_TRUE(fails_with(run_plan(session, shard_range(0, 3), test_support::kEndlessQuery,
                                  test_support::options_with_timeout_ms(100)),
                         ErrorKind::DeadlineExceeded, test_support::kDeadlineMessage));
  expect_everything_released(database, session);
}

}  // namespace
}  // namespace quorvel
