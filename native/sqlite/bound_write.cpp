/*
 * Prepares the SQL, binds the listed values in order and executes it, returning the changed-row
 * count or the first failure.
 */
#include "sqlite/bound_write.h"

namespace quorvel {

Result<std::int64_t> run_bound_write(SqliteConnection& connection, std::string_view sql,
                                     std::initializer_list<SqliteBinding> bindings) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  QV_RETURN_IF_ERROR(statement.bind_all(bindings));
  return statement.execute();
}

}  // namespace quorvel
