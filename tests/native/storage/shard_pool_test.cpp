/*
 * Exercises the per-shard connection pools. build_shard_pools gives each shard an admission
 * semaphore sized connections plus queue, and a connection semaphore sized connections.
 * ShardConnectionAcquire and AllShardsCheckout are polled acquisitions that take those permits,
 * and a ConnectionLease returns them when it is ended or dropped. A connection returned tainted,
 * inside a transaction, after a restricted action, or from an older generation is closed rather
 * than put back on the idle list. Further tests cover cancellation, a poisoned idle-list lock,
 * all-shard checkout order, and refusal beside a suspended request on the same thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "control/request_context.h"
#include "control/request_watch.h"
#include "storage/controlled_operation.h"
#include "storage/pool_fixture.h"
#include "support/result_checks.h"

namespace quorvel {
namespace {

using test_support::expect_error;
using test_support::PoolTest;
using test_support::session;

// Runs one statement under a request control that never times out and drops the changed-row count,
// so callers see only success or the error.
Status run(ConnectionLease& lease, std::string_view sql) {
  Result<std::uint64_t> done =
      run_controlled_execute(lease, std::make_shared<RequestControl>(Deadline::never()), sql, {});
  if (!done.ok()) return std::move(done).error();
  return ok_status();
}

TEST_F(PoolTest, BuildChecksSizesAndRange) {
  auto storage = std::make_shared<test_support::TestPoolStorage>(dir_.path(), 4);
  // Zero connections per shard is refused before any capacity check runs.
  expect_error(build_shard_pools(storage, 0, 1), ErrorKind::InvalidArgument, "connections per shard must be at least 1");
  // The error names this 2^61 as the semaphore limit; the three pairs sum to exactly it, to it
  // again from the other side, and to a value that wraps past 64 bits (1 + max), and each must be
  // refused.
  const std::uint64_t limit = std::uint64_t{1} << 61;
  for (auto [connections, queue] : {std::pair{limit, std::uint64_t{0}}, std::pair{limit - 1, std::uint64_t{1}},
                                    std::pair{std::uint64_t{1}, ~std::uint64_t{0}}}) {
    expect_error(build_shard_pools(storage, connections, queue), ErrorKind::InvalidArgument,
                 "connection and queue capacity exceeds the semaphore limit");
  }
  Result<ShardPools> pools = build_shard_pools(storage, 2, 3);
  ASSERT_TRUE(pools.ok());
  ASSERT_EQ(pools->size(), 4u);
  for (std::size_t s = 0; s < pools->size(); ++s) {
    EXPECT_EQ((*pools)[s]->shard(), s);
    // Admission permits are connections plus queue: 2 + 3 = 5.
    EXPECT_EQ((*pools)[s]->admission()->available_permits(), 5u);
    EXPECT_EQ((*pools)[s]->connections()->available_permits(), 2u);
  }
  expect_error(shard_pool_for(*pools, 4), ErrorKind::Internal, "shard 4 is outside the configured pool range");
  // Building the pools opens no connection; files are opened only at checkout.
  EXPECT_EQ(storage->opened, 0);
}

TEST_F(PoolTest, FourthConcurrentRequestIsRefusedAtOnce) {
  // Two connections and a queue of one per shard give shard 0 three admissions.
  make_pools(2, 2, 1);
  Result<ConnectionLease> first = acquire(0, session(1));
  Result<ConnectionLease> second = acquire(0, session(2));
  ASSERT_TRUE(first.ok() && second.ok());
  Parker third_parker;
  ShardConnectionAcquire third(pools_, 0, session(3), third_parker, HeldBeneath());
  EXPECT_FALSE(third.poll());  // admitted, waiting for a connection permit
  Parker fourth_parker;
  ShardConnectionAcquire fourth(pools_, 0, session(4), fourth_parker, HeldBeneath());
  // All three admissions are held by first, second and third, so the fourth acquisition completes
  // at once with an error instead of waiting.
  ASSERT_TRUE(fourth.poll());
  expect_error(fourth.take(), ErrorKind::Busy, "shard 0 connection queue is full");
  // Shard 1 has its own limits.
  EXPECT_TRUE(acquire(1, session(4)).ok());
  first->end();
  // Ending first frees a connection permit, which the queued third acquisition then takes.
  ASSERT_TRUE(third.poll());
  EXPECT_TRUE(third.take().ok());
}

TEST_F(PoolTest, CancelledPermitWaitGivesItsAdmissionBack) {
  // One connection and one queue slot give two admissions, and holder uses one of them.
  make_pools(2, 1, 1);
  Result<ConnectionLease> holder = acquire(0, session(1));
  ASSERT_TRUE(holder.ok());
  CancellationToken request_token;
  CancellationToken engine_token;
  auto waiting_control = control();
  // The request is cancelled before the wait starts, so the acquisition fails as Cancelled and the
  // control records that outcome.
  request_token.cancel();
  Result<ConnectionLease> waited = run_under_control(
      *waiting_control, RequestWatch{Deadline::never(), request_token, engine_token},
      [&](Parker& parker) { return ShardConnectionAcquire(pools_, 0, session(2), parker, HeldBeneath()); });
  expect_error(waited, ErrorKind::Cancelled, "the request was cancelled before the operation completed");
  EXPECT_EQ(request_outcome(*waiting_control), RequestOutcome::Cancelled);
  // Only holder's admission is still taken; the cancelled wait released its own.
  EXPECT_EQ(pools_[0]->admission()->available_permits(), 1u);
  // The freed admission lets the next request queue instead of being refused.
  Parker parker;
  ShardConnectionAcquire next(pools_, 0, session(3), parker, HeldBeneath());
  EXPECT_FALSE(next.poll());
}

TEST_F(PoolTest, ConnectionsAreReusedAndPermitsReleased) {
  // With no queue, admission equals connections: both are 2.
  make_pools(2, 2, 0);
  PooledConnection* first = nullptr;
  {
    ConnectionLease lease = filled(0, session(1));
    first = lease.pooled.get();
    EXPECT_FALSE(lease.foreign_owner);
  }
  // Dropping the lease put its connection on the idle list and returned both permits.
  EXPECT_EQ(idle_count(0), 1u);
  EXPECT_EQ(pools_[0]->admission()->available_permits(), 2u);
  EXPECT_EQ(pools_[0]->connections()->available_permits(), 2u);
  ConnectionLease again = filled(0, session(1));
  EXPECT_EQ(again.pooled.get(), first);
  // The second checkout reused the idle connection, so only one file connection was ever opened.
  EXPECT_EQ(storage_->opened, 1);
  again.end();
  // The first close closes the single idle connection; the second finds the list empty and returns
  // 0.
  EXPECT_EQ(close_all_pools(pools_).value(), 1u);
  EXPECT_EQ(close_all_pools(pools_).value(), 0u);
}

TEST_F(PoolTest, SessionGetsBackTheConnectionItWroteOn) {
  make_pools(2, 2, 0);
  ConnectionLease a = filled(0, session(1));
  ConnectionLease b = filled(0, session(2));
  PooledConnection* written = a.pooled.get();
  ASSERT_TRUE(run(a, "INSERT INTO t (v) VALUES ('a')").ok());
  a.end();
  b.end();  // now the most recent idle entry
  // Session 1 gets back the connection it wrote on, not the more recent idle one, and last_writer
  // records it.
  ConnectionLease again = filled(0, session(1));
  EXPECT_EQ(again.pooled.get(), written);
  EXPECT_EQ(again.pooled->last_writer, session(1));
  EXPECT_EQ(again.pooled->flags.write_seen, 0);  // cleared at checkout
}

TEST_F(PoolTest, ConnectionsAreRetiredUnderTheReturnRules) {
  make_pools(2, 1, 0);
  struct Case {
    const char* name;
    std::function<void(ConnectionLease&)> use;
  };
  const Case cases[] = {
      {"tainted", [](ConnectionLease& lease) { lease.tainted = true; }},
      {"restricted action", [](ConnectionLease& lease) { ASSERT_TRUE(run(lease, "CREATE TEMP TABLE scratch (x)").ok()); }},
      {"open transaction", [](ConnectionLease& lease) {
         // Leaves a transaction open on the raw connection when the lease drops.
         ASSERT_TRUE(lease.pooled->connection.execute_batch("BEGIN; INSERT INTO t (v) VALUES ('lost')").ok());
       }},
      {"older generation", [this](ConnectionLease&) { ++storage_->generation; }},
  };
  for (const Case& c : cases) {
    {
      ConnectionLease lease = filled(0, session(1));
      c.use(lease);
    }
    // Every return path in these cases closes the connection instead of pooling it, yet the
    // connection permit still comes back.
    EXPECT_EQ(idle_count(0), 0u) << c.name;
    EXPECT_EQ(pools_[0]->connections()->available_permits(), 1u) << c.name;
  }
  // The open transaction was rolled back before its connection closed.
  SqliteConnection raw = storage_->open_raw(0);
  // Reads through a separate raw connection, so the pool's state plays no part in the count.
  Result<SqliteStatement> count = raw.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok() && count->step().value());
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(PoolTest, UnwindingWorkRetiresItsConnection) {
  make_pools(2, 1, 0);
  // An exception thrown inside run_controlled_operation and one thrown while merely holding a
  // lease both unwind through the lease; neither connection is pooled, and the single permit comes
  // back.
  try {
    ConnectionLease lease = filled(0, session(1));
    (void)run_controlled_operation(lease, control(), [](PooledConnection&) -> Status {
      throw std::runtime_error("work failed inside the operation");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(idle_count(0), 0u);
  try {
    ConnectionLease lease = filled(0, session(1));
    throw std::runtime_error("work failed outside an operation");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(idle_count(0), 0u);
  EXPECT_EQ(pools_[0]->connections()->available_permits(), 1u);
}

TEST_F(PoolTest, NewGenerationPurgesIdleConnectionsAtCheckout) {
  make_pools(2, 2, 0);
  {
    ConnectionLease a = filled(0, session(1));
    ConnectionLease b = filled(0, session(2));
  }
  ASSERT_EQ(idle_count(0), 2u);
  ++storage_->generation;
  ConnectionLease fresh = filled(0, session(1));
  // Checkout dropped both stale idle connections and opened a new one: two earlier opens plus this
  // one make 3.
  EXPECT_EQ(idle_count(0), 0u);
  EXPECT_EQ(fresh.pooled->generation(), storage_->generation.load());
  EXPECT_EQ(storage_->opened, 3);
}

TEST_F(PoolTest, PoisonedIdleListClosesConnectionsAndFailsCloseAll) {
  make_pools(2, 2, 0);
  { ConnectionLease lease = filled(1, session(1)); }
  ConnectionLease held = filled(0, session(1));
  try {
    // Throwing while the guard is held poisons shard 0's idle-list mutex; every later lock reports
    // it as Internal.
    Result<PoisonableMutex::Guard> guard = lock_idle_connections(*pools_[0]);
    throw std::runtime_error("failure under the idle lock");
  } catch (const std::runtime_error&) {
  }
  expect_error(lock_idle_connections(*pools_[0]), ErrorKind::Internal,
               "shard 0 idle connection pool is poisoned: poisoned lock: another task failed inside");
  held.end();  // closed, not pooled, and its permits still come back
  EXPECT_EQ(pools_[0]->connections()->available_permits(), 2u);
  // close_all_pools reports shard 0's poisoned list as an error.
  expect_error(close_all_pools(pools_), ErrorKind::Internal,
               "shard 0 idle connection pool is poisoned: poisoned lock: another task failed inside");
  Result<ConnectionLease> lease = acquire(0, session(2));
  ASSERT_TRUE(lease.ok());
  // The lease itself was granted, but taking or opening a connection locks the idle list and so
  // fails.
  expect_error(take_idle_or_open_connection(*lease, control()), ErrorKind::Internal,
               "shard 0 idle connection pool is poisoned: poisoned lock: another task failed inside");
}

TEST_F(PoolTest, CheckoutOfAllShardsIsInShardOrderAndAllOrNothing) {
  // Four shards, one connection each and no queue.
  make_pools(4, 1, 0);
  {
    Parker parker;
    AllShardsCheckout all(pools_, ConnectionOwner::unscoped(), parker, HeldBeneath());
    park_until_ready(parker, all);
    Result<std::vector<std::pair<ShardIndex, ConnectionLease>>> leases = all.take();
    ASSERT_TRUE(leases.ok());
    ASSERT_EQ(leases->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      // Leases come back ordered by shard index.
      EXPECT_EQ((*leases)[i].first, i);
      EXPECT_EQ((*leases)[i].second.shard(), i);
    }
  }
  // Holding shard 2's only connection, with a queue of 0, leaves no admission for shard 2.
  Result<ConnectionLease> blocker = acquire(2, session(1));
  ASSERT_TRUE(blocker.ok());
  Parker parker;
  AllShardsCheckout all(pools_, ConnectionOwner::unscoped(), parker, HeldBeneath());
  park_until_ready(parker, all);
  expect_error(all.take(), ErrorKind::Busy, "shard 2 connection queue is full");
  // The failed all-shards checkout gave back the admissions it had already taken on shards 0, 1
  // and 3.
  for (ShardIndex s : {0, 1, 3}) EXPECT_EQ(pools_[s]->admission()->available_permits(), 1u) << s;
}

// A handler's checkout beside a suspended request of this thread that holds a connection of
// the shard: it takes a free connection, and where none is free it is refused at once and
// gives its admission back. Shards the request does not hold wait as usual.
TEST_F(PoolTest, BesideASuspendedHolderACheckoutThatWouldWaitIsRefused) {
  make_pools(2, 2, 1);
  auto lifecycle = std::make_shared<Lifecycle>();
  const CancellationToken engine_token;
  Result<RequestContext> suspended = begin_engine_request(
      RequestSetup{lifecycle, engine_token, 10, 20, std::nullopt}, default_request_options());
  ASSERT_TRUE(suspended.ok());
  Result<ConnectionLease> held = acquire(0, session(1));
  ASSERT_TRUE(held.ok());

  SuspendRequestsOnThread handler;
  const HeldBeneath beneath = HeldBeneath::on_this_thread();
  Parker parker;
  // Shard 0 still has one free connection, so the handler's checkout succeeds.
  ShardConnectionAcquire spare(pools_, 0, session(2), parker, beneath);
  ASSERT_TRUE(spare.poll());
  Result<ConnectionLease> second = spare.take();
  ASSERT_TRUE(second.ok());
  // Both of shard 0's connections are now held and this checkout would have to wait, so it is
  // refused at once instead of queued.
  ShardConnectionAcquire refused(pools_, 0, session(3), parker, beneath);
  ASSERT_TRUE(refused.poll());
  expect_error(refused.take(), ErrorKind::FailedPrecondition, kWouldWaitForSuspended);
  // Three admissions minus held and spare leaves 1, so the refused checkout returned its own.
  EXPECT_EQ(pools_[0]->admission()->available_permits(), 1u);

  AllShardsCheckout all(pools_, ConnectionOwner::unscoped(), parker, beneath);
  ASSERT_TRUE(all.poll());
  expect_error(all.take(), ErrorKind::FailedPrecondition, kWouldWaitForSuspended);
  EXPECT_EQ(pools_[0]->admission()->available_permits(), 1u);
  // The all-shards checkout fails on shard 0 and also returns shard 1's admission, leaving shard 1
  // its full 3.
  EXPECT_EQ(pools_[1]->admission()->available_permits(), 3u);

  // No connection of shard 1 is held beneath the handler, so a checkout there goes through as
  // usual.
  ShardConnectionAcquire elsewhere(pools_, 1, session(3), parker, beneath);
  ASSERT_TRUE(elsewhere.poll());
  EXPECT_TRUE(elsewhere.take().ok());
}

}  // namespace
}  // namespace quorvel
