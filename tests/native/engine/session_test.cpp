/*
 * Tests the session functions: process-wide session numbering, setting and clearing the routing
 * key, close, and lock_open_session. lock_open_session checks the engine id, then the closed flag,
 * then waits for the session lock within the request's deadline and cancellation. RequestFixture
 * begins request contexts that share one lifecycle and one engine token. The two expect_error
 * overloads check both the error kind and the exact diagnostic, for a Status or a Result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/session.h"

namespace quorvel {
namespace {

// Sessions are created under this engine id. kEngineId + 1 serves as a different engine.
constexpr std::uint64_t kEngineId = 7;

// A request context of a running lifecycle, as the operations build it.
class RequestFixture {
 public:
  Result<RequestContext> begin(RequestOptions options = default_request_options()) {
    // Each call begins a new request context, using the lifecycle and engine token this fixture
    // owns.
    RequestSetup setup{lifecycle_, engine_token_, 10, 10, std::nullopt};
    return begin_engine_request(setup, std::move(options));
  }

 private:
  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  CancellationToken engine_token_;
};

void expect_error(const Status& status, ErrorKind kind, const std::string& message) {
  // ASSERT_FALSE in a void helper returns from the helper only. The kind and diagnostic checks are
  // skipped, but the calling test goes on.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), kind);
  EXPECT_EQ(status.error().diagnostic(), message);
}

template <typename T>
void expect_error(const Result<T>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().diagnostic(), message);
}

TEST(Session, NumbersAreProcessWideAndConsecutive) {
  SessionHandle first = create_session(1);
  SessionHandle second = create_session(2);
  // The two sessions belong to different engines yet get consecutive ids, so the numbering is
  // shared across engines.
  EXPECT_EQ(second.session_id, first.session_id + 1);
  EXPECT_EQ(first.record->lock()->session_id, first.session_id);
  EXPECT_EQ(second.engine_id, 2u);
}

TEST(Session, RoutingKeyCanBeSetClearedAndEmpty) {
  SessionHandle session = create_session(kEngineId);
  // A new session has no routing key. The empty string below is then a set key, distinct from
  // having none.
  EXPECT_FALSE(session_routing_key(session).value().has_value());
  ASSERT_TRUE(session_set_routing_key(session, "").ok());
  EXPECT_EQ(session_routing_key(session).value(), std::optional<std::string>(""));
  ASSERT_TRUE(session_set_routing_key(session, "tenant-1").ok());
  EXPECT_EQ(require_routing_key(*session.record->lock()).value(), "tenant-1");
  ASSERT_TRUE(session_clear_routing_key(session).ok());
  // Once the key is cleared, require_routing_key fails with InvalidArgument.
  expect_error(require_routing_key(*session.record->lock()), ErrorKind::InvalidArgument,
               "the session has no routing key");
}

TEST(Session, CloseIsFinalAndRepeatable) {
  SessionHandle session = create_session(kEngineId);
  ASSERT_TRUE(session_set_routing_key(session, "k").ok());
  // A second close succeeds too. Closing drops the routing key, and setting or clearing the key
  // afterwards fails with FailedPrecondition.
  session_close(session);
  session_close(session);
  EXPECT_TRUE(session_is_closed(session));
  EXPECT_FALSE(session_routing_key(session).value().has_value());
  expect_error(session_set_routing_key(session, "other"), ErrorKind::FailedPrecondition, "the session is closed");
  expect_error(session_clear_routing_key(session), ErrorKind::FailedPrecondition, "the session is closed");
  EXPECT_FALSE(session_routing_key(session).value().has_value());
}

TEST(SessionCheck, EngineCheckComesBeforeTheClosedCheck) {
  RequestFixture requests;
  SessionHandle session = create_session(kEngineId);
  session_close(session);
  RequestContext context = requests.begin().value();
  // The session is both closed and on the wrong engine, so the engine mismatch must be the error
  // reported.
  expect_error(lock_open_session(kEngineId + 1, session, context), ErrorKind::FailedPrecondition,
               "the session belongs to a different engine");
  expect_error(lock_open_session(kEngineId, session, context), ErrorKind::FailedPrecondition,
               "the session is closed");
  // Neither failure kept the lock.
  EXPECT_TRUE(session.record->try_lock().has_value());
}

TEST(SessionCheck, HeldLockOutlivesTheHandle) {
  RequestFixture requests;
  RequestContext context = requests.begin().value();
  std::optional<SessionLock> lock;
  {
    SessionHandle session = create_session(kEngineId);
    ASSERT_TRUE(session_set_routing_key(session, "k").ok());
    // The lock is moved into an optional outside the scope, and the test expects it to still read
    // the record after the handle is destroyed.
    lock.emplace(lock_open_session(kEngineId, session, context).value());
  }
  EXPECT_EQ((*lock)->routing_key, std::optional<std::string>("k"));
}

TEST(SessionCheck, LockWaitEndsAtTheDeadlineAndTakesNothing) {
  RequestFixture requests;
  SessionHandle session = create_session(kEngineId);
  // The test takes the record lock itself, so the request must wait. With a 20 ms timeout the wait
  // ends with DeadlineExceeded.
  SessionLock held = session.record->lock();
  RequestContext context =
      requests.begin(request_options_with_timeout(default_request_options(), Duration::from_millis(20)).value())
          .value();
  expect_error(lock_open_session(kEngineId, session, context), ErrorKind::DeadlineExceeded,
               "the request deadline elapsed");
  // Once the test's own lock is released, try_lock succeeds, which shows the failed request did
  // not take the lock.
  held.release();
  EXPECT_TRUE(session.record->try_lock().has_value());
}

TEST(SessionCheck, LockWaitEndsOnCancellation) {
  RequestFixture requests;
  SessionHandle session = create_session(kEngineId);
  SessionLock held = session.record->lock();
  RequestOptions options = default_request_options();
  CancellationToken token = options.token;
  RequestContext context = requests.begin(std::move(options)).value();
  // The token is cancelled after 5 ms from another thread, while lock_open_session waits on the
  // held lock.
  std::thread canceller([&token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  expect_error(lock_open_session(kEngineId, session, context), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  canceller.join();
}

// A close issued while a request holds the lock waits for the request to release it.
TEST(Session, AccessorsWaitForTheRequestHoldingTheLock) {
  RequestFixture requests;
  SessionHandle session = create_session(kEngineId);
  RequestContext context = requests.begin().value();
  SessionLock held = lock_open_session(kEngineId, session, context).value();
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    session_close(session);
    closed = true;
  });
  // The 10 ms sleep gives the closer time to run. It shows that close did not finish while the
  // lock was held, not that it never could.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(closed.load());
  EXPECT_FALSE(held->closed);
  // Releasing the lock lets close go ahead. Joining the thread comes before the check so the
  // closed state is final.
  held.release();
  closer.join();
  EXPECT_TRUE(session_is_closed(session));
}

}  // namespace
}  // namespace quorvel
