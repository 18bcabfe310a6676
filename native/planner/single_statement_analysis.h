// The analysis every planned request starts with: its SQL text is parsed as SQLite SQL,
// must hold exactly one statement, is held to the common subset, has its placeholders
// numbered and is translated to the text the shards run. Pure function of the text.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

// `count_message` is the InvalidArgument text for zero or several statements.
Result<sql::TranslatedBatch> analyse_single_statement(std::string_view sql, std::string_view count_message);

}  // namespace quorvel
