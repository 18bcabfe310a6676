/*
 * Binds parameters, steps once, and reports NoRows when the statement finishes without producing a
 * row.
 */
#include "sqlite/single_row_query.h"

namespace quorvel {

Status step_single_row(SqliteStatement& statement, std::span<const SqliteBinding> values) {
  QV_RETURN_IF_ERROR(statement.bind_all(values));
  QV_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return statement.fail(SqliteAccessError::no_rows());
  return ok_status();
}

}  // namespace quorvel
