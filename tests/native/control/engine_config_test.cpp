/*
 * Tests engine configuration. engine_config_new builds a config from connections per shard and
 * queue capacity per shard, and fills the other limits with defaults. The with_ functions return a
 * checked copy with one duration replaced. The validate functions check a config against a shard
 * count and a data-directory path. Errors carry fixed diagnostics that the tests compare word for
 * word, so changing a message text breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "control/engine_config.h"

namespace quorvel {
namespace {

// Both ends of the 1 to 86400000 ms range are inclusive, as the exact-bounds cases below check.
constexpr const char* kTimeoutMessage = "request timeout must be between 1 and 86400000 milliseconds";
constexpr const char* kGraceMessage =
    "shutdown grace period must be between 1 and 86400000 milliseconds";

// Builds a config with queue capacity 32 and unwraps it; the tests rely on these values being
// accepted.
EngineConfig valid_config(std::uint64_t connections_per_shard = 4) {
  return engine_config_new(connections_per_shard, 32).value();
}

TEST(EngineConfig, NewCarriesTheEngineDefaults) {
  const EngineConfig config = valid_config(3);
  EXPECT_EQ(config.connections_per_shard, 3u);
  EXPECT_EQ(config.queue_capacity_per_shard, 32u);
  // 16777216 is 16 MiB; this value and the ones below are the defaults engine_config_new fills in.
  EXPECT_EQ(config.max_result_rows, 10000u);
  EXPECT_EQ(config.max_result_bytes, 16777216u);
  EXPECT_EQ(config.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.max_prepared_statements_per_session, 128u);
  EXPECT_EQ(config.max_portals_per_session, 128u);
  EXPECT_EQ(config.max_retained_bound_value_bytes, 16777216u);
  EXPECT_EQ(config.shutdown_grace, std::chrono::seconds(30));
}

// The bounds are 1 ms and 86400 s on the exact duration, nanoseconds included.
TEST(EngineConfig, DurationBoundsAreExact) {
  struct Case {
    SettingDuration duration;
    bool accepted;
  };
  // Each case sits just inside or just outside a bound. 999999 ns is one nanosecond short of 1 ms,
  // 86400 s plus 1 ns is one nanosecond past the limit, and the largest millisecond count is far
  // beyond it.
  for (const Case& c : {Case{{0, 999'999}, false}, Case{{0, 1'000'000}, true},
                        Case{{86'399, 999'999'999}, true}, Case{{86'400, 0}, true},
                        Case{{86'400, 1}, false},
                        Case{SettingDuration::from_millis(std::numeric_limits<std::uint64_t>::max()),
                             false}}) {
    const auto timeout = with_request_timeout(valid_config(), c.duration);
    const auto grace = with_shutdown_grace(valid_config(), c.duration);
    EXPECT_EQ(timeout.ok(), c.accepted) << c.duration.seconds << "s " << c.duration.nanoseconds;
    EXPECT_EQ(grace.ok(), c.accepted) << c.duration.seconds << "s " << c.duration.nanoseconds;
    if (c.accepted) {
      // An accepted duration is stored exactly as seconds plus nanoseconds, so 86399 s and
      // 999999999 ns stays one nanosecond short of 86400 s.
      const auto expected =
          std::chrono::seconds(c.duration.seconds) + std::chrono::nanoseconds(c.duration.nanoseconds);
      EXPECT_EQ(timeout->request_timeout, expected);
      EXPECT_EQ(grace->shutdown_grace, expected);
    } else {
      EXPECT_EQ(timeout.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(timeout.error().diagnostic(), kTimeoutMessage);
      EXPECT_EQ(grace.error().diagnostic(), kGraceMessage);
      // A range failure carries no source error.
      EXPECT_EQ(grace.error().source(), nullptr);
    }
  }
}

TEST(EngineConfig, AbsentRequestTimeoutIsStoredWithoutCheck) {
  // An absent timeout means no timeout is applied, so nullopt skips the range check and is stored
  // as empty.
  const auto config = with_request_timeout(valid_config(), std::nullopt);
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->request_timeout.has_value());
}

TEST(EngineConfig, OpenSettingsCheckShardsBeforeTheConnectionTotal) {
  const std::string too_many_64 =
      "configured connection pools for 64 shards must contain between 1 and 512 total active "
      "connections";
  struct Case {
    std::uint64_t connections;
    std::uint16_t shards;
    const char* message;  // null: accepted
  };
  // 8 connections on 64 shards makes 512, the largest allowed total, while 9 makes 576 and fails.
  // Shard counts of 1 and 65 fail with the shard message even at 16 connections, which shows
  // shards are checked first.
  for (const Case& c : {Case{8, 64, nullptr}, Case{16, 2, nullptr},
                        Case{9, 64, too_many_64.c_str()},
                        Case{16, 1, "shard count must be between 2 and 64"},
                        Case{16, 65, "shard count must be between 2 and 64"}}) {
    const Status status = validate_open_settings(valid_config(c.connections), c.shards);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << c.shards;
    } else {
      ASSERT_FALSE(status.ok()) << c.shards;
      EXPECT_EQ(status.error().diagnostic(), c.message);
    }
  }
}

TEST(EngineConfig, ConnectionTotalNeverOverflows) {
  EngineConfig config = valid_config();
  // Multiplying max/2+1 by 4 overflows uint64. The total must be refused as out of range instead
  // of wrapping to a small value that would pass.
  config.connections_per_shard = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  const auto total = total_pool_connections(config, 4);
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().diagnostic(),
            "configured connection pools for 4 shards must contain between 1 and 512 total "
            "active connections");
  // 8 per shard across 64 shards is exactly the 512 ceiling.
  EXPECT_EQ(*total_pool_connections(valid_config(8), 64), 512u);
}

TEST(EngineConfig, OpenOptionsReportAnEmptyPathFirst) {
  // A shard count of 1 is also invalid here, so getting the empty-path message shows the path is
  // checked before the shards.
  OpenOptions options{"", valid_config(), 1};
  const Status empty = validate_open_options(options);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().diagnostic(), "the embedded data-directory path must not be empty");
  options.data_directory = "root";
  EXPECT_EQ(validate_open_options(options).error().diagnostic(),
            "shard count must be between 2 and 64");
  options.shards = 4;
  EXPECT_TRUE(validate_open_options(options).ok());
}

}  // namespace
}  // namespace quorvel
