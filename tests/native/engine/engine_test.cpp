#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "control/suspended_requests.h"
#include "engine/engine_fixture.h"
#include "runtime/wait_check.h"
#include "storage/root_coordination.h"

namespace quorvel {
namespace {

using test_support::EngineFixture;
using test_support::expect_error;
using test_support::must;

EngineConfig config_with_grace_ms(std::uint64_t grace_ms) {
  EngineConfig config = test_support::small_config();
  config = must(with_request_timeout(std::move(config), std::nullopt));
  return must(with_shutdown_grace(std::move(config), SettingDuration::from_millis(grace_ms)));
}

using EngineLifecycle = EngineFixture;

TEST_F(EngineLifecycle, OpenChecksItsOptionsFirst) {
  struct Case {
    OpenOptions options;
    std::string message;
  };
  const Case cases[] = {
      {OpenOptions{"", test_support::small_config(), 2}, "the embedded data-directory path must not be empty"},
      {options(test_support::small_config(), 1), "shard count must be between 2 and 64"},
      {options(test_support::small_config(16), 64),
       "configured connection pools for 64 shards must contain between 1 and 512 total active connections"},
  };
  for (const Case& c : cases) {
    expect_error(open_database(runtime_, c.options), ErrorKind::InvalidArgument, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(root_path()));
}

TEST_F(EngineLifecycle, EngineIdsAreConsecutiveAcrossOpenEngines) {
  DatabaseHandle first = open();
  OpenOptions second_options = options();
  second_options.data_directory = (directory_ / "second").string();
  DatabaseHandle second = open(std::move(second_options));
  EXPECT_EQ(second.engine->engine_id, first.engine->engine_id + 1);
  EXPECT_EQ(first.engine->shard_pools.size(), 2u);
  EXPECT_EQ(first.engine->max_blocking_workers, 4u);
}

// The handle keeps the path as given; the storage works on the canonical one.
TEST_F(EngineLifecycle, HandleCarriesThePathUnchanged) {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory_.path());
  Result<DatabaseHandle> database = open_database(runtime_, OpenOptions{"relative", test_support::small_config(), 2});
  std::filesystem::current_path(previous);
  DatabaseHandle handle = must(std::move(database));
  opened_.push_back(handle);
  EXPECT_EQ(handle.data_directory, "relative");
  EXPECT_EQ(handle.engine->storage->root_path, std::filesystem::canonical(directory_ / "relative"));
}

TEST_F(EngineLifecycle, CloseOfAnIdleEngineStopsItAndStoresTheOutcome) {
  DatabaseHandle database = open();
  EmbeddedSession session = session_with_key(database, "k");
  EXPECT_EQ(must(close_database(runtime_, database)), false);
  EXPECT_EQ(read_lifecycle_state(database), LifecycleState::Stopped);
  EXPECT_EQ(must(close_database(runtime_, database)), false);
  expect_error(query(session, "SELECT 1"), ErrorKind::ShuttingDown, test_support::kShuttingDownMessage);
  expect_error(session_status_report(session), ErrorKind::ShuttingDown, test_support::kShuttingDownMessage);
  expect_error(checkpoint_database(runtime_, database, default_request_options()), ErrorKind::ShuttingDown,
               test_support::kShuttingDownMessage);
  // The session itself stays readable.
  EXPECT_EQ(session_routing_key(session.session).value(), std::optional<std::string>("k"));
}

TEST_F(EngineLifecycle, ConcurrentClosesShareOneOutcome) {
  DatabaseHandle database = open();
  std::future<Result<bool>> other =
      std::async(std::launch::async, [&] { return close_database(runtime_, database); });
  Result<bool> mine = close_database(runtime_, database);
  Result<bool> theirs = other.get();
  EXPECT_EQ(must(std::move(mine)), false);
  EXPECT_EQ(must(std::move(theirs)), false);
}

TEST_F(EngineLifecycle, DrainingRefusesNewWorkAndCloseStillCompletes) {
  DatabaseHandle database = open();
  EmbeddedSession session = session_with_key(database, "k");
  EXPECT_EQ(drain_engine_from_handle(database), LifecycleState::Draining);
  EXPECT_EQ(read_lifecycle_state(database), LifecycleState::Draining);
  expect_error(execute(session, "SELECT 1"), ErrorKind::ShuttingDown, test_support::kShuttingDownMessage);
  EXPECT_EQ(must(close_database(runtime_, database)), false);
}

// The root counts as in use (a child of fork() refuses it) until every engine on it has
// stopped, whatever sessions of the stopped ones live on; an engine dropped unstopped ends
// its use when it is gone.
TEST_F(EngineLifecycle, TheRootIsInUseUntilEveryEngineOnItHasStopped) {
  DatabaseHandle first = open();
  const std::shared_ptr<RootCoordination> coordination = first.engine->storage->coordination;
  EmbeddedSession session = session_with_key(first, "k");
  ASSERT_TRUE(query(session, "SELECT 1").ok());  // leaves an idle connection in the pool
  DatabaseHandle second = open();
  ASSERT_EQ(second.engine->storage->coordination, coordination);
  EXPECT_EQ(must(close_database(runtime_, first)), false);
  EXPECT_TRUE(coordination->in_use());
  drain_engine_from_handle(second);
  EXPECT_TRUE(coordination->in_use());
  EXPECT_EQ(must(close_database(runtime_, second)), false);
  EXPECT_FALSE(coordination->in_use());

  DatabaseHandle dropped = must(open_database(runtime_, options()));
  EXPECT_TRUE(coordination->in_use());
  drain_engine_from_handle(dropped);
  dropped = DatabaseHandle{};
  EXPECT_FALSE(coordination->in_use());
}

// Work that ends within the grace period is waited for and never cancelled.
TEST_F(EngineLifecycle, CloseDrainsWorkThatEndsWithinTheGracePeriod) {
  DatabaseHandle database = open(options(config_with_grace_ms(20'000)));
  EmbeddedSession session = session_with_key(database, "k");
  std::future<Result<QueryOutcome>> running = std::async(std::launch::async, [&] {
    return query(session, test_support::kEndlessQuery, test_support::options_with_timeout_ms(100));
  });
  ASSERT_TRUE(test_support::eventually([&] { return database.engine->storage->coordination->gate->admitted() == 1; }));
  EXPECT_EQ(must(close_database(runtime_, database)), false);
  expect_error(running.get(), ErrorKind::DeadlineExceeded, test_support::kDeadlineMessage);
  EXPECT_FALSE(database.engine->engine_token.is_cancelled());
}

// A request that outlives the grace period is cancelled through the engine token; close then
// reports that it had to cancel, and so does every later close. The grace also bounds the
// cancelled request's cleanup, a few thread hand-offs that a loaded machine can stretch to
// a hundred milliseconds, so it is a generous one.
TEST_F(EngineLifecycle, CloseCancelsWorkThatOutlivesTheGracePeriod) {
  DatabaseHandle database = open(options(config_with_grace_ms(1'000)));
  EmbeddedSession session = session_with_key(database, "k");
  std::future<Result<QueryOutcome>> running =
      std::async(std::launch::async, [&] { return query(session, test_support::kEndlessQuery); });
  ASSERT_TRUE(test_support::eventually([&] { return database.engine->storage->coordination->gate->admitted() == 1; }));
  EXPECT_EQ(must(close_database(runtime_, database)), true);
  expect_error(running.get(), ErrorKind::Cancelled, test_support::kCancelledMessage);
  EXPECT_EQ(read_lifecycle_state(database), LifecycleState::Stopped);
  EXPECT_EQ(must(close_database(runtime_, database)), true);
}

// Work that ignores cancellation for both grace periods fails the close and leaves the engine
// draining; once it ends, a new close completes and reports the earlier cancellation.
TEST_F(EngineLifecycle, CloseTimesOutWhileCancelledWorkHangsOn) {
  DatabaseHandle database = open(options(config_with_grace_ms(20)));
  EmbeddedSession session = session_with_key(database, "k");
  OperationLease stuck = must(admit_engine_operation(database.engine->lifecycle));
  expect_error(close_database(runtime_, database), ErrorKind::DeadlineExceeded,
               "engine shutdown timed out while cancelled operations were cleaning up");
  EXPECT_EQ(read_lifecycle_state(database), LifecycleState::Draining);
  EXPECT_TRUE(database.engine->storage->coordination->in_use());
  EXPECT_TRUE(database.engine->engine_token.is_cancelled());
  expect_error(query(session, "SELECT 1"), ErrorKind::ShuttingDown, test_support::kShuttingDownMessage);
  stuck.release();
  EXPECT_EQ(must(close_database(runtime_, database)), true);
  EXPECT_EQ(read_lifecycle_state(database), LifecycleState::Stopped);
}

// Stands in for the binding's signal check: once the waiting request's wait is due for a
// check, runs `handler` on the waiting thread, the thread's requests suspended beneath it, as
// a Python signal handler runs. The handler's result says whether it raised.
class HandlerOnWait final : public WaitCheck {
 public:
  explicit HandlerOnWait(std::function<bool()> handler)
      : WaitCheck(Duration::from_millis(10)), handler_(std::move(handler)) {}
  bool ran() const { return ran_; }

 private:
  bool check() override {
    if (ran_) return false;
    ran_ = true;
    SuspendRequestsOnThread suspended;
    return handler_();
  }

  std::function<bool()> handler_;
  bool ran_ = false;
};

// A close from a handler beneath a request of the same engine: the request is cancelled, the
// close waits for the other work (here past the grace period, for another thread's query
// holding the session lock) but not for what the request holds, stops the engine and reports
// forced; the request then ends cancelled. A request on its session is refused at once, one
// on another session runs.
TEST_F(EngineLifecycle, CloseFromAHandlerBeneathARequestCancelsItAndStops) {
  struct Case {
    const char* name;
    bool behind_another_query;  // else its own query runs
    bool handler_raises;
  };
  const Case cases[] = {
      {"session lock, handler returns", true, false},
      {"session lock, handler raises", true, true},
      {"own query, handler returns", false, false},
      {"own query, handler raises", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseHandle database = open(OpenOptions{(directory_ / c.name).string(), config_with_grace_ms(1'000), 2});
    EmbeddedSession session = session_with_key(database, "k");
    EmbeddedSession other = session_with_key(database, "other");
    std::future<Result<QueryOutcome>> holder;
    if (c.behind_another_query) {
      holder = std::async(std::launch::async, [&] { return query(session, test_support::kEndlessQuery); });
      const BlockingEnginePool& pool = *database.engine->blocking_pool;
      ASSERT_TRUE(test_support::eventually([&] { return pool.available_permits() == pool.size() - 1; }));
    }
    std::optional<Result<QueryOutcome>> refused;
    std::optional<Result<QueryOutcome>> beside;
    std::optional<Result<bool>> closed;
    HandlerOnWait handler([&] {
      refused = query(session, "SELECT 1");
      beside = query(other, "SELECT 1");
      closed = close_database(runtime_, database);
      EXPECT_EQ(read_lifecycle_state(database), LifecycleState::Stopped);
      return c.handler_raises;
    });
    Result<QueryOutcome> suspended = [&] {
      ScopedWaitCheck installed(handler);
      return query(session, c.behind_another_query ? "SELECT 1" : test_support::kEndlessQuery);
    }();
    ASSERT_TRUE(handler.ran());
    expect_error(std::move(*refused), ErrorKind::FailedPrecondition,
                 "the session's request is suspended under this signal handler");
    EXPECT_TRUE(beside->ok());
    EXPECT_EQ(must(std::move(*closed)), true);
    expect_error(std::move(suspended), ErrorKind::Cancelled, test_support::kCancelledMessage);
    if (holder.valid()) expect_error(holder.get(), ErrorKind::Cancelled, test_support::kCancelledMessage);
    EXPECT_EQ(must(close_database(runtime_, database)), true);
    expect_error(query(other, "SELECT 1"), ErrorKind::ShuttingDown, test_support::kShuttingDownMessage);
  }
}

}  // namespace
}  // namespace quorvel
