// open_plain_connection: a connection with no configuration of the system's own to any
// SQLite file (created when missing) or to ":memory:", for tests that build or inspect
// files behind the system's back. Throws when SQLite refuses, so a fixture fails loudly.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel::test_support {

inline SqliteConnection open_plain_connection(const std::filesystem::path& path) {
  Result<SqliteConnection> connection =
      SqliteConnection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection.ok()) throw std::runtime_error(connection.error().debug());
  return std::move(connection).value();
}

}  // namespace quorvel::test_support
