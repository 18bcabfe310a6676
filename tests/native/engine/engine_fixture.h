// Engines on temporary storage roots for the engine, session and request tests: a runtime
// of the test's own, a fresh directory removed afterwards, and small helpers that unwrap
// results or check an error's kind and message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/embedded.h"
#include "support/eventually.h"
#include "support/result_checks.h"
#include "support/temp_dir.h"

namespace quorvel::test_support {

inline constexpr char kCancelledMessage[] = "the request was cancelled before the operation completed";
inline constexpr char kDeadlineMessage[] = "the request deadline elapsed";
inline constexpr char kShuttingDownMessage[] = "the engine is draining and no longer accepts operations";
// Never finishes on its own; only an interruption ends it.
inline constexpr char kEndlessQuery[] =
    "WITH RECURSIVE counter(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM counter) SELECT max(n) FROM counter";

inline RequestOptions options_with_timeout_ms(std::uint64_t millis) {
  return must(request_options_with_timeout(default_request_options(), Duration::from_millis(millis)));
}

inline EngineConfig small_config(std::uint64_t connections = 2, std::uint64_t queue = 1) {
  return must(engine_config_new(connections, queue));
}

// A fresh storage root directory with the runtime that drives its engines.
class EngineFixture : public ::testing::Test {
 protected:
  ~EngineFixture() override {
    // Engines still open are closed first, so no file is removed under a connection.
    for (DatabaseHandle& database : opened_) (void)close_database(runtime_, database);
    opened_.clear();
  }

  std::string root_path() const { return (directory_ / "db").string(); }

  OpenOptions options(EngineConfig config = small_config(), std::uint16_t shards = 2) const {
    return OpenOptions{root_path(), std::move(config), shards};
  }

  DatabaseHandle open(OpenOptions open_options) {
    DatabaseHandle database = must(open_database(runtime_, std::move(open_options)));
    opened_.push_back(database);
    return database;
  }
  DatabaseHandle open() { return open(options()); }

  EmbeddedSession session_with_key(const DatabaseHandle& database, std::string key) {
    EmbeddedSession session = open_session(database);
    if (!session_set_routing_key(session.session, std::move(key)).ok()) throw std::runtime_error("set key");
    return session;
  }

  Result<QueryOutcome> query(const EmbeddedSession& session, std::string sql,
                             RequestOptions request = default_request_options()) {
    return session_query(runtime_, session, std::move(sql), {}, std::move(request));
  }
  Result<ExecuteOutcome> execute(const EmbeddedSession& session, std::string sql,
                                 RequestOptions request = default_request_options()) {
    return session_execute(runtime_, session, std::move(sql), {}, std::move(request));
  }

  Runtime runtime_;
  TempDir directory_{"quorvel-engine"};
  std::vector<DatabaseHandle> opened_;
};

}  // namespace quorvel::test_support
