/*
 * Steps the statement to its end and collects column 0 of each row as text; the first failed step
 * or read is returned instead.
 */
#include "sqlite/text_column.h"

#include <utility>

namespace quorvel {

Result<std::vector<std::string>> collect_text_column(SqliteStatement& statement) {
  std::vector<std::string> values;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return values;
    QV_ASSIGN_OR_RETURN(std::string value, statement.read_text(0));
    values.push_back(std::move(value));
  }
}

}  // namespace quorvel
