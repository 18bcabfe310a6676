// Controlled SQLite operations: SQLite work on a leased connection that the request's
// cancellation and deadline can stop. Around the work the connection gets a busy handler
// that gives up on interruption (5 s budget for the whole operation), a progress hook every
// 1000 instructions that aborts the statement once the request is interrupted, and an
// interrupt callback registered with the RequestControl. Everything runs on the blocking
// thread holding the lease; the per-thread slot that the busy handler reads needs no lock,
// and the interrupt callback reaches the connection only through its InterruptHandle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "common/result_set.h"
#include "common/sql_value.h"
#include "control/request_control.h"
#include "runtime/instant.h"
#include "storage/shard_pool.h"

namespace quorvel {

inline constexpr std::chrono::seconds kBusyBudget{5};
inline constexpr int kProgressHookInstructions = 1000;

// This thread's slot: the control of the operation it runs and when it was armed.
void arm_controlled_operation(RequestControl& control) noexcept;
void disarm_controlled_operation() noexcept;

// The busy handler's sleep before retry n (SQLite's count of earlier calls for one lock).
std::chrono::milliseconds busy_backoff(int n) noexcept;
// The SQLite busy handler: nonzero to retry, zero to give up (SQLITE_BUSY).
int cancellable_busy_handler(void* unused, int n) noexcept;

// On a lease with a connection, this thread's slot already armed: installs the busy handler
// and the progress hook, registers the connection's interrupt callback with the control and
// records the control as the lease's armed_control. An error (the busy handler refused, or
// the request already interrupted) removes what was installed, taints the lease when the
// connection may not be as it was, and means the body must not run.
Status begin_controlled_operation(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control);
// The common end: hooks removed, callback cleared (an interruption recorded meanwhile
// taints the lease); a failure to restore the busy timeout is returned.
Status finish_controlled_operation(ConnectionLease& lease);
// The end of a lease whose operation never finished (its work unwound): hooks removed,
// callback cleared, lease tainted; failures ignored.
void abandon_controlled_operation(ConnectionLease& lease) noexcept;

// Runs `body(PooledConnection&)`, which returns a Result, as a controlled operation on the
// lease's connection. A body error stays the result; after a successful body, a failure to
// restore the connection becomes the result.
template <typename Body>
auto run_controlled_operation(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control, Body&& body)
    -> std::invoke_result_t<Body&, PooledConnection&> {
  PooledConnection& pooled = live_pooled_connection(lease);
  struct Armed {
    explicit Armed(RequestControl& c) noexcept { arm_controlled_operation(c); }
    ~Armed() { disarm_controlled_operation(); }
  } armed(*control);
  if (Status begun = begin_controlled_operation(lease, control); !begun.ok()) return std::move(begun).error();
  std::invoke_result_t<Body&, PooledConnection&> result = body(pooled);
  Status finished = finish_controlled_operation(lease);
  if (result.ok() && !finished.ok()) return std::move(finished).error();
  return result;
}

Result<ResultSet> run_controlled_query(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                                       std::string_view sql, std::span<const SqlValue> params,
                                       std::uint64_t max_rows, std::uint64_t max_bytes);
Result<std::uint64_t> run_controlled_execute(ConnectionLease& lease, const std::shared_ptr<RequestControl>& control,
                                             std::string_view sql, std::span<const SqlValue> params);

// Opens and validates a new connection of the pool's shard under the request's control,
// then installs its request authorizer. A validation DataCorruption marks the database
// degraded. On failure the new connection is closed.
Result<std::unique_ptr<PooledConnection>> setup_pooled_connection(ShardPool& pool,
                                                                  const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
