// query_single_row: asks SQLite one question and reads one answer, for the many storage
// checks that probe existence, flags, largest row IDs or sequence values. Runs on the
// caller's thread with the caller's prepared statement; no state of its own.
//
//   Result<bool> exists = query_single_row(stmt, {SqliteBinding(SqliteTextRef{name})},
//       [](const SqliteStatement& row) { return row.read_bool(0); });
#pragma once

#include <initializer_list>
#include <span>
#include <type_traits>

#include "common/result.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

// Checks the parameter count against `values` (WrongParameterCount, supplied and needed,
// without stepping), binds them at ?1, ?2, ..., and steps once; a completed statement
// without a row is NoRows. On success the statement stands on its first row.
inline Status step_single_row(SqliteStatement& statement, std::span<const SqliteBinding> values) {
  QV_RETURN_IF_ERROR(statement.bind_all(values));
  QV_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return statement.fail(SqliteAccessError::no_rows());
  return ok_status();
}

// Binds `values`, steps once, and returns what `reader` returns for the first row (rows
// after it are never read). `reader` takes the statement and reads the row's columns
// with the typed reads. The statement is reset afterwards, on failure too, so the
// caller can run it again or drop it. Failures come back classified for the
// statement's origin; callers narrow them (e.g. shard_read_error).
template <typename Reader>
auto query_single_row(SqliteStatement& statement, std::span<const SqliteBinding> values, Reader&& reader)
    -> std::invoke_result_t<Reader&, const SqliteStatement&> {
  Status stepped = step_single_row(statement, values);
  if (!stepped.ok()) {
    statement.rewind();
    return std::move(stepped).error();
  }
  auto result = reader(static_cast<const SqliteStatement&>(statement));
  statement.rewind();
  return result;
}

template <typename Reader>
auto query_single_row(SqliteStatement& statement, std::initializer_list<SqliteBinding> values, Reader&& reader)
    -> std::invoke_result_t<Reader&, const SqliteStatement&> {
  return query_single_row(statement, std::span<const SqliteBinding>(values.begin(), values.size()),
                          std::forward<Reader>(reader));
}

}  // namespace quorvel
