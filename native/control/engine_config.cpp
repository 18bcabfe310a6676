/*
 * Range-checks every configurable engine setting and builds the configuration from it.
 * engine_config_new sets the two pool sizes on top of the struct defaults. with_request_timeout
 * and with_shutdown_grace take a configuration by value and return either a changed copy or an
 * InvalidArgument error, so a failed step leaves the caller's configuration untouched.
 * validate_open_options checks the data directory, then hands off to validate_open_settings for
 * the shard count and the pool total. The limit validators return plain limit records checked
 * against fixed bounds.
 */
#include "control/engine_config.h"

#include <string>

namespace quorvel {
namespace {

// Both ends are inclusive, so in_range(v, 1, 1) accepts only 1; narrower arguments such as the
// uint16_t shard count widen to 64 bits here.
constexpr bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) noexcept {
  return value >= low && value <= high;
}

// 1 ms to 86400 s inclusive, judged on the exact duration.
constexpr bool setting_duration_in_range(SettingDuration duration) noexcept {
  constexpr std::uint64_t kMaxSeconds = 86'400;
  // The two fields are compared separately rather than as a converted total, so a huge seconds
  // value cannot wrap. from_millis(0) gives 0 s 0 ns and fails here; from_millis(1) gives 0 s
  // 1'000'000 ns and passes.
  const bool at_least_one_milli = duration.seconds > 0 || duration.nanoseconds >= 1'000'000U;
  // 86'400'000 ms becomes 86400 s 0 ns and passes; 86'400'001 ms becomes 86400 s 1'000'000 ns and
  // fails.
  const bool at_most_max = duration.seconds < kMaxSeconds ||
                           (duration.seconds == kMaxSeconds && duration.nanoseconds == 0);
  return at_least_one_milli && at_most_max;
}

// Only called on durations that passed setting_duration_in_range, so it cannot overflow.
std::chrono::nanoseconds to_nanoseconds(SettingDuration duration) noexcept {
  // The largest accepted value, 86400 s, is 86'400'000'000'000 ns.
  return std::chrono::seconds(duration.seconds) + std::chrono::nanoseconds(duration.nanoseconds);
}

}  // namespace

Result<ResultLimits> validate_result_limits(std::uint64_t max_result_rows,
                                            std::uint64_t max_result_bytes) {
  // Rows are checked before bytes, so when both are out of range the error names rows.
  if (!in_range(max_result_rows, 1, 1'000'000)) {
    return EngineError::invalid_argument("maximum result rows must be between 1 and 1000000");
  }
  if (!in_range(max_result_bytes, 1, 1'073'741'824)) {
    return EngineError::invalid_argument(
        "maximum result bytes must be between 1 and 1073741824");
  }
  return ResultLimits{max_result_rows, max_result_bytes};
}

Result<SessionLimits> validate_session_limits(std::uint64_t max_prepared_statements,
                                              std::uint64_t max_portals,
                                              std::uint64_t max_retained_bound_value_bytes) {
  if (!in_range(max_prepared_statements, 1, 1024)) {
    return EngineError::invalid_argument(
        "maximum prepared statements per session must be between 1 and 1024");
  }
  if (!in_range(max_portals, 1, 1024)) {
    return EngineError::invalid_argument("maximum portals per session must be between 1 and 1024");
  }
  if (!in_range(max_retained_bound_value_bytes, 1, 1'073'741'824)) {
    return EngineError::invalid_argument(
        "maximum retained bound-value bytes must be between 1 and 1073741824");
  }
  return SessionLimits{max_prepared_statements, max_portals, max_retained_bound_value_bytes};
}

Result<EngineConfig> engine_config_new(std::uint64_t connections_per_shard,
                                       std::uint64_t queue_capacity_per_shard) {
  if (!in_range(connections_per_shard, 1, 16)) {
    return EngineError::invalid_argument("connections per shard must be between 1 and 16");
  }
  if (!in_range(queue_capacity_per_shard, 1, 1024)) {
    return EngineError::invalid_argument("queue capacity per shard must be between 1 and 1024");
  }
  EngineConfig config;
  config.connections_per_shard = connections_per_shard;
  config.queue_capacity_per_shard = queue_capacity_per_shard;
  return config;
}

Result<EngineConfig> with_request_timeout(EngineConfig config,
                                          std::optional<SettingDuration> timeout) {
  // The struct default is 30 s, so an absent timeout must clear it explicitly rather than keep
  // that default.
  if (!timeout) {
    config.request_timeout.reset();
    return config;
  }
  if (!setting_duration_in_range(*timeout)) {
    return EngineError::invalid_argument(
        "request timeout must be between 1 and 86400000 milliseconds");
  }
  config.request_timeout = to_nanoseconds(*timeout);
  return config;
}

Result<EngineConfig> with_shutdown_grace(EngineConfig config, SettingDuration grace) {
  if (!setting_duration_in_range(grace)) {
    return EngineError::invalid_argument(
        "shutdown grace period must be between 1 and 86400000 milliseconds");
  }
  config.shutdown_grace = to_nanoseconds(grace);
  return config;
}

Result<std::uint64_t> total_pool_connections(const EngineConfig& config, std::uint16_t shards) {
  std::uint64_t total = 0;
  // The product is formed in 64 bits with overflow detected, since the config fields are public
  // and may hold any value. For example, 32 shards x 16 connections = 512 passes, while 64 x 16 =
  // 1024 fails the ceiling.
  const bool overflow = __builtin_mul_overflow(std::uint64_t{shards}, config.connections_per_shard,
                                               &total);
  if (overflow || !in_range(total, 1, 512)) {
    return EngineError::invalid_argument("configured connection pools for " +
                                         std::to_string(shards) +
                                         " shards must contain between 1 and 512 total active "
                                         "connections");
  }
  return total;
}

Status validate_open_settings(const EngineConfig& config, std::uint16_t shards) {
  // The shard count is checked first, so a count outside 2..64 reports kShardCountOutOfRange even
  // when the pool total is also wrong.
  if (!in_range(shards, 2, 64)) {
    return EngineError::invalid_argument(kShardCountOutOfRange);
  }
  // Only a possible error matters here; the computed total is not used.
  QV_RETURN_IF_ERROR(total_pool_connections(config, shards));
  return ok_status();
}

Status validate_open_options(const OpenOptions& options) {
  // Only emptiness is checked; the path bytes are not otherwise inspected.
  if (options.data_directory.empty()) {
    return EngineError::invalid_argument("the embedded data-directory path must not be empty");
  }
  return validate_open_settings(options.config, options.shards);
}

}  // namespace quorvel
