/*
 * Tests requests sent through engine sessions. The fixture opens one engine with two shards, two
 * connections and a queue of one per shard. Sessions are bound to routing keys, and helpers search
 * for a key that lands on a chosen shard. A statement that reads its own main file's name shows
 * where it ran. The remaining tests check bound results, refusals, deadlines, cancellation,
 * admission limits, status, checkpoints and where writes land. Concurrency tests start blocking
 * requests on other threads and then release them by cancelling their tokens.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "catalog/routing.h"
#include "engine/engine_fixture.h"
#include "engine/execute_query.h"
#include "sqlite/statement_execution.h"
#include "storage/root_coordination.h"

namespace quorvel {
namespace {

using test_support::EngineFixture;
using test_support::expect_error;
using test_support::must;

// Returns the path of the SQLite file the statement runs against, which ends in the shard's file
// name.
constexpr char kMainFileQuery[] = "SELECT file FROM pragma_database_list WHERE name = 'main'";

// A routing key whose bucket belongs to `shard`.
std::string key_on_shard(const DatabaseHandle& database, ShardIndex shard) {
  // Tries "key-0", "key-1" and so on until one routes to `shard`. The loop has no bound, so it
  // returns only if some key of this form maps to the shard.
  for (int i = 0;; ++i) {
    std::string key = "key-" + std::to_string(i);
    if (route_by_shard_key(*database.engine->storage, key) == shard) return key;
  }
}

std::string shard_file_name(ShardIndex shard) {
  char name[16];
  // The shard index is zero-padded to four digits; shard 1 gives "0001.sqlite".
  std::snprintf(name, sizeof name, "%04u.sqlite", static_cast<unsigned>(shard));
  return name;
}

std::string text_at(const ResultSet& result, std::size_t row, std::size_t column) {
  // Throws `std::bad_variant_access` if the cell is not text.
  return std::get<SqlText>(result.row(row)[column]).bytes;
}

class EngineRequest : public EngineFixture {
 protected:
  // Opened as a member initializer, so every test gets an engine on the fixture's default root.
  // The fixture destructor closes it.
  DatabaseHandle database_ = open();
};

// Each key runs on the shard its bucket maps to: the statement reads its own file's name.
TEST_F(EngineRequest, StatementsRunOnTheShardOfTheRoutingKey) {
  for (ShardIndex shard : {ShardIndex{0}, ShardIndex{1}}) {
    std::string key = key_on_shard(database_, shard);
    // The engine-level router and the catalog's routing function must agree for the same key.
    EXPECT_EQ(route_by_shard_key(*database_.engine->storage, key),
              route_shard_key(database_.engine->storage->catalog->routing_catalog, key));
    for (int repeat = 0; repeat < 2; ++repeat) {
      EmbeddedSession session = session_with_key(database_, key);
      QueryOutcome outcome = must(query(session, kMainFileQuery));
      EXPECT_EQ(outcome.shard, shard);
      ASSERT_EQ(outcome.result.row_count(), 1u);
      EXPECT_TRUE(text_at(outcome.result, 0, 0).ends_with(shard_file_name(shard)));
      // The logical query path must report exactly one shard and return the same file name as the
      // direct query.
      LogicalQueryOutcome logical =
          must(session_query_logical(runtime_, session, kMainFileQuery, {}, default_request_options()));
      EXPECT_EQ(logical.shards, std::vector<ShardIndex>{shard});
      EXPECT_EQ(text_at(logical.result, 0, 0), text_at(outcome.result, 0, 0));
    }
  }
}

TEST_F(EngineRequest, QueryReturnsColumnsAndBoundRows) {
  EmbeddedSession session = session_with_key(database_, "k");
  // The placeholders bind in order: `?1` takes 41, so the first column is 42, and `?2` comes back
  // unchanged as "x".
  QueryOutcome outcome = must(session_query(runtime_, session, "SELECT ?1 + 1 AS next, ?2 AS label",
                                                 {std::int64_t{41}, SqlText{"x"}}, default_request_options()));
  ASSERT_EQ(outcome.result.column_count(), 2u);
  EXPECT_EQ(outcome.result.columns()[0].name, "next");
  ASSERT_EQ(outcome.result.row_count(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(outcome.result.row(0)[0]), 42);
  EXPECT_EQ(text_at(outcome.result, 0, 1), "x");
}

TEST_F(EngineRequest, ExecuteReportsTheChangesAndTheShard) {
  std::string key = key_on_shard(database_, 1);
  EmbeddedSession session = session_with_key(database_, key);
  // Creating a temp table changes no rows, so `rows_affected` is 0 and no generated key is
  // reported.
  ExecuteOutcome outcome = must(execute(session, "CREATE TEMP TABLE scratch(x)"));
  EXPECT_EQ(outcome.rows_affected, 0u);
  EXPECT_EQ(outcome.shard, 1u);
  EXPECT_FALSE(outcome.generated_key.has_value());
}

TEST_F(EngineRequest, RoutingKeyIsRequiredWithAnEmptyCatalog) {
  // The session has no routing key, and with no registered tables there is nothing else to route
  // by.
  EmbeddedSession session = open_session(database_);
  constexpr char kMessage[] = "the session has no routing key";
  expect_error(query(session, "SELECT 1"), ErrorKind::InvalidArgument, kMessage);
  expect_error(execute(session, "CREATE TEMP TABLE t(x)"), ErrorKind::InvalidArgument, kMessage);
  expect_error(session_query_logical(runtime_, session, "SELECT 1", {}, default_request_options()),
               ErrorKind::InvalidArgument, kMessage);
  // The failed requests left the session usable.
  ASSERT_TRUE(session_set_routing_key(session.session, "k").ok());
  EXPECT_TRUE(query(session, "SELECT 1").ok());
}

// The job's refusals reach the caller unchanged.
TEST_F(EngineRequest, JobRefusalsPassThrough) {
  EmbeddedSession session = session_with_key(database_, "k");
  // `BEGIN` is refused because sessions do not manage transactions, and a write sent as a query is
  // refused as not read-only. Both messages come from the job unchanged.
  expect_error(execute(session, "BEGIN"), ErrorKind::Unsupported, std::string(kSessionStatementRefused));
  expect_error(query(session, "CREATE TEMP TABLE t(x)"), ErrorKind::InvalidQuery,
               "query statements must be read-only");
  EXPECT_EQ(must(query(session, "SELECT 1")).result.row_count(), 1u);
}

TEST_F(EngineRequest, SessionCheckRefusesClosedAndForeignSessions) {
  EmbeddedSession closed = session_with_key(database_, "k");
  // A closed session is refused by both the request path and the status report.
  session_close(closed.session);
  expect_error(query(closed, "SELECT 1"), ErrorKind::FailedPrecondition, "the session is closed");
  expect_error(session_status_report(closed), ErrorKind::FailedPrecondition, "the session is closed");

  OpenOptions other_options = options();
  // A second engine needs its own directory, since `database_` already holds the default root.
  other_options.data_directory = (directory_ / "other").string();
  DatabaseHandle other = open(std::move(other_options));
  // The session comes from `database_` but is paired with the other engine's handle, which is what
  // the engine check rejects.
  EmbeddedSession foreign{other, session_with_key(database_, "k").session};
  expect_error(query(foreign, "SELECT 1"), ErrorKind::FailedPrecondition,
               "the session belongs to a different engine");
}

// An unbounded statement is stopped by the deadline or the caller's token; the session and
// the engine keep serving, and nothing stays admitted.
TEST_F(EngineRequest, DeadlineAndCancellationInterruptALongStatement) {
  EmbeddedSession session = session_with_key(database_, "k");
  // The 50 ms timeout ends the endless query with the deadline message.
  expect_error(query(session, test_support::kEndlessQuery, test_support::options_with_timeout_ms(50)),
               ErrorKind::DeadlineExceeded, test_support::kDeadlineMessage);

  RequestOptions cancellable = default_request_options();
  CancellationToken token = cancellable.token;
  std::future<Result<QueryOutcome>> running = std::async(
      std::launch::async, [&] { return query(session, test_support::kEndlessQuery, std::move(cancellable)); });
  // The pause gives the query time to start before it is cancelled. Cancelling first is covered by
  // the AlreadyCancelled test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token.cancel();
  expect_error(running.get(), ErrorKind::Cancelled, test_support::kCancelledMessage);

  EXPECT_EQ(must(query(session, "SELECT 1")).result.row_count(), 1u);
  // No admission permit leaks from either interrupted request.
  EXPECT_EQ(database_.engine->storage->coordination->gate->admitted(), 0u);
}

TEST_F(EngineRequest, AlreadyCancelledRequestTakesNothing) {
  EmbeddedSession session = session_with_key(database_, "k");
  RequestOptions cancelled = default_request_options();
  cancelled.token.cancel();
  expect_error(execute(session, "CREATE TEMP TABLE t(x)", std::move(cancelled)), ErrorKind::Cancelled,
               test_support::kCancelledMessage);
  // The session lock can still be taken, so the pre-cancelled request never locked the session.
  EXPECT_TRUE(session.session.record->try_lock().has_value());
}

// Shard 0 has 2 connections and a queue of 1: two requests run, a third waits for a
// connection, and a fourth is refused at once. Checkpoint needs every shard and is refused
// the same way.
TEST_F(EngineRequest, FullShardQueueRefusesAtOnce) {
  std::string key = key_on_shard(database_, 0);
  std::vector<CancellationToken> tokens;
  std::vector<std::future<Result<QueryOutcome>>> running;
  // Three endless queries on shard 0 fill its two connections and its single queue slot.
  for (int i = 0; i < 3; ++i) {
    RequestOptions request = default_request_options();
    tokens.push_back(request.token);
    EmbeddedSession session = session_with_key(database_, key);
    // The session and request are captured by value, so each thread owns its own copies after the
    // loop moves on.
    running.push_back(std::async(std::launch::async, [this, session, request = std::move(request)]() mutable {
      return query(session, test_support::kEndlessQuery, std::move(request));
    }));
  }
  const FairSemaphore& admission = *database_.engine->shard_pools[0]->admission();
  // Waits until every permit is taken, so the fourth request meets a full queue and not a free
  // connection.
  ASSERT_TRUE(test_support::eventually([&] { return admission.available_permits() == 0; }));
  EmbeddedSession fourth = session_with_key(database_, key);
  expect_error(query(fourth, "SELECT 1"), ErrorKind::Busy, "shard 0 connection queue is full");
  // Checkpoint needs every shard, so the full queue on shard 0 refuses it with the same message.
  expect_error(checkpoint_database(runtime_, database_, default_request_options()), ErrorKind::Busy,
               "shard 0 connection queue is full");
  for (CancellationToken& token : tokens) token.cancel();
  // Cancelling frees both running requests and the queued one, and each reports Cancelled.
  for (auto& result : running) expect_error(result.get(), ErrorKind::Cancelled, test_support::kCancelledMessage);
  // Once the permits are returned, the fourth session is served.
  EXPECT_TRUE(query(fourth, "SELECT 1").ok());
}

TEST_F(EngineRequest, StatusReportsTheEngineSettings) {
  EmbeddedSession session = open_session(database_);
  SessionStatusReport report = must(session_status_report(session));
  EXPECT_EQ(report.shards, 2u);
  // `small_config` sets only connections and queue. The other values here come from
  // `engine_config_new`.
  EXPECT_EQ(report.max_blocking_workers, 4u);
  EXPECT_EQ(report.connections_per_shard, 2u);
  EXPECT_EQ(report.queue_capacity_per_shard, 1u);
  EXPECT_EQ(report.max_result_rows, 10000u);
  EXPECT_EQ(report.max_result_bytes, 16777216u);
  EXPECT_EQ(report.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(report.shutdown_grace, std::chrono::seconds(30));
}

TEST_F(EngineRequest, StatusWithoutRequestTimeout) {
  // Clearing the timeout makes the status report it as absent, not as zero.
  OpenOptions untimed = options(must(with_request_timeout(test_support::small_config(), std::nullopt)));
  untimed.data_directory = (directory_ / "untimed").string();
  DatabaseHandle database = open(std::move(untimed));
  EXPECT_FALSE(must(session_status_report(open_session(database))).request_timeout.has_value());
}

// A second request on a session waits for the first to finish its SQLite work.
TEST_F(EngineRequest, SessionRunsOneRequestAtATime) {
  EmbeddedSession session = session_with_key(database_, "k");
  RequestOptions first = default_request_options();
  CancellationToken token = first.token;
  std::future<Result<QueryOutcome>> running =
      std::async(std::launch::async, [&] { return query(session, test_support::kEndlessQuery, std::move(first)); });
  // Waits until the first request holds the session lock.
  ASSERT_TRUE(test_support::eventually([&] { return !session.session.record->try_lock().has_value(); }));
  // The second request waits on that lock until its 30 ms deadline ends it, and it reports the
  // same deadline message as a slow statement.
  expect_error(query(session, "SELECT 1", test_support::options_with_timeout_ms(30)), ErrorKind::DeadlineExceeded,
               test_support::kDeadlineMessage);
  token.cancel();
  expect_error(running.get(), ErrorKind::Cancelled, test_support::kCancelledMessage);
  // After cancellation releases the lock, the session serves again.
  EXPECT_TRUE(query(session, "SELECT 1").ok());
}

TEST_F(EngineRequest, CheckpointReportsEveryShardInOrder) {
  OpenOptions three = options(test_support::small_config(), 3);
  three.data_directory = (directory_ / "three").string();
  DatabaseHandle database = open(std::move(three));
  std::vector<CheckpointShardReport> reports =
      must(checkpoint_database(runtime_, database, default_request_options()));
  ASSERT_EQ(reports.size(), 3u);
  for (ShardIndex shard = 0; shard < 3; ++shard) {
    EXPECT_EQ(reports[shard].shard, shard);
    EXPECT_FALSE(reports[shard].busy);
    // On an idle engine, each shard copies every frame in its WAL.
    EXPECT_EQ(reports[shard].checkpointed_frames, reports[shard].wal_frames);
  }
  EXPECT_FALSE(checkpoint_busy(reports));
  EXPECT_TRUE(checkpoint_complete(reports));
  RequestOptions cancelled = default_request_options();
  cancelled.token.cancel();
  // A token cancelled before the call refuses the whole checkpoint.
  expect_error(checkpoint_database(runtime_, database, std::move(cancelled)), ErrorKind::Cancelled,
               test_support::kCancelledMessage);
}

TEST(CheckpointSummaries, BusyAndComplete) {
  using Reports = std::vector<CheckpointShardReport>;
  const CheckpointShardReport idle{0, 0, 0, false};
  const CheckpointShardReport blocked{5, 3, 1, true};
  // An empty list counts as not busy and complete.
  EXPECT_FALSE(checkpoint_busy(Reports{}));
  EXPECT_TRUE(checkpoint_complete(Reports{}));
  // One busy report makes the whole set busy and incomplete.
  EXPECT_TRUE(checkpoint_busy(Reports{idle, blocked}));
  EXPECT_FALSE(checkpoint_complete(Reports{idle, blocked}));
  EXPECT_TRUE(checkpoint_complete(Reports{idle, CheckpointShardReport{4, 4, 1, false}}));
  // A shard whose checkpoint lock another connection held copied nothing, whatever its counts.
  const CheckpointShardReport locked{.shard = 1, .busy = true, .locked_by_other_checkpoint = true};
  EXPECT_TRUE(checkpoint_busy(Reports{idle, locked}));
  EXPECT_FALSE(checkpoint_complete(Reports{idle, locked}));
}

// Rows written through one key land on its shard only; rows_affected counts what the
// statement itself changed.
TEST_F(EngineRequest, WritesLandOnTheShardOfTheirKey) {
  EmbeddedSession writer = session_with_key(database_, key_on_shard(database_, 0));
  EmbeddedSession other = session_with_key(database_, key_on_shard(database_, 1));
  // The migration runs through the writer's session, so the `notes` table is then queried on both
  // shards.
  ASSERT_TRUE(migrate_request(runtime_, writer, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)",
                              default_request_options())
                  .ok());
  ExecuteOutcome inserted = must(session_execute(runtime_, writer, "INSERT INTO notes(body) VALUES (?1), (?2)",
                                                      {SqlText{"a"}, SqlText{"b"}}, default_request_options()));
  EXPECT_EQ(inserted.rows_affected, 2u);
  EXPECT_EQ(inserted.shard, 0u);
  // An update that matches nothing still reports its shard, with zero rows affected.
  ExecuteOutcome unmatched = must(execute(writer, "UPDATE notes SET body = 'c' WHERE id = 99"));
  EXPECT_EQ(unmatched.rows_affected, 0u);
  EXPECT_EQ(unmatched.shard, 0u);
  EXPECT_EQ(must(query(writer, "SELECT body FROM notes ORDER BY id")).result.row_count(), 2u);
  // Shard 1 has the table but none of the rows written through shard 0's key.
  QueryOutcome elsewhere = must(query(other, "SELECT body FROM notes"));
  EXPECT_EQ(elsewhere.shard, 1u);
  EXPECT_EQ(elsewhere.result.row_count(), 0u);
}

}  // namespace
}  // namespace quorvel
