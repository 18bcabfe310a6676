// EngineConfig and OpenOptions: every size, limit and time the engine uses, and the
// argument of open. Built and range-checked only through the builders below; once built
// a configuration is plain immutable data, copied into the engine at open. No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorvel {

// A configured span of time as whole seconds plus a sub-second remainder, so that any
// millisecond count a caller passes converts without overflow before its range check.
struct SettingDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1'000'000'000

  static constexpr SettingDuration from_millis(std::uint64_t millis) noexcept {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U};
  }
};

struct EngineConfig {
  std::uint64_t max_result_rows = 10'000;
  std::uint64_t max_result_bytes = 16'777'216;
  std::optional<std::chrono::nanoseconds> request_timeout = std::chrono::seconds(30);
  std::uint64_t connections_per_shard = 0;     // set by engine_config_new
  std::uint64_t queue_capacity_per_shard = 0;  // set by engine_config_new
  std::uint64_t max_prepared_statements_per_session = 128;
  std::uint64_t max_portals_per_session = 128;
  std::uint64_t max_retained_bound_value_bytes = 16'777'216;
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(30);
};

struct ResultLimits {
  std::uint64_t max_result_rows;
  std::uint64_t max_result_bytes;
};

struct SessionLimits {
  std::uint64_t max_prepared_statements;
  std::uint64_t max_portals;
  std::uint64_t max_retained_bound_value_bytes;
};

struct OpenOptions {
  std::string data_directory;  // file-system path bytes, not necessarily UTF-8
  EngineConfig config;
  std::uint16_t shards = 0;
};

inline constexpr char kShardCountOutOfRange[] = "shard count must be between 2 and 64";

// Every error below is InvalidArgument without a source; the first failing check wins.
Result<ResultLimits> validate_result_limits(std::uint64_t max_result_rows,
                                            std::uint64_t max_result_bytes);
Result<SessionLimits> validate_session_limits(std::uint64_t max_prepared_statements,
                                              std::uint64_t max_portals,
                                              std::uint64_t max_retained_bound_value_bytes);
// A configuration with the two pool sizes and the engine defaults for everything else.
Result<EngineConfig> engine_config_new(std::uint64_t connections_per_shard,
                                       std::uint64_t queue_capacity_per_shard);
// An absent timeout is stored as "no configured timeout" without any check.
Result<EngineConfig> with_request_timeout(EngineConfig config,
                                          std::optional<SettingDuration> timeout);
Result<EngineConfig> with_shutdown_grace(EngineConfig config, SettingDuration grace);
Status validate_open_settings(const EngineConfig& config, std::uint16_t shards);
// shards x connections_per_shard, which must lie in 1..512.
Result<std::uint64_t> total_pool_connections(const EngineConfig& config, std::uint16_t shards);
Status validate_open_options(const OpenOptions& options);

}  // namespace quorvel
