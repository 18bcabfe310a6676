// collect_text_column: the one text column of a statement's rows, for the schema and
// manifest reads that list names or check verdicts. Runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

// Steps the statement to its end and returns column 0 of each row as text; the first
// failed step or non-text value ends it with that failure.
Result<std::vector<std::string>> collect_text_column(SqliteStatement& statement);

}  // namespace quorvel
