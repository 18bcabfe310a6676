// run_bound_write: prepares one fixed write, binds its values at ?1, ?2, ... and runs it to its
// end, for the engine's own manifest and shard writes. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

// Returns the number of rows the write changed.
inline Result<std::int64_t> run_bound_write(SqliteConnection& connection, std::string_view sql,
                                            std::initializer_list<SqliteBinding> bindings) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  QV_RETURN_IF_ERROR(statement.bind_all(bindings));
  return statement.execute();
}

}  // namespace quorvel
