// Session status: the effective settings of the engine a session belongs to, answered as a
// full request (engine admission, schema-gate admission, session check) that runs no SQLite
// work. It holds the session lock only between its session check and its last check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "engine/engine.h"
#include "engine/session.h"

namespace quorvel {

struct SessionStatusReport {
  std::uint16_t shards = 0;
  std::uint64_t max_blocking_workers = 0;
  std::uint64_t connections_per_shard = 0;
  std::uint64_t queue_capacity_per_shard = 0;
  std::uint64_t max_result_rows = 0;
  std::uint64_t max_result_bytes = 0;
  std::optional<std::chrono::nanoseconds> request_timeout;  // none: no configured timeout
  std::chrono::nanoseconds shutdown_grace{0};
};

// Interruptible only by the engine-wide token and the configured request timeout.
Result<SessionStatusReport> session_status(const Engine& engine, const SessionHandle& session);

}  // namespace quorvel
