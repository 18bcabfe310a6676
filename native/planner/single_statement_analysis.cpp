/*
 * Runs the front end for one request's SQL in order: parse, refuse any count other than one
 * statement with the caller's message, check the common subset, number the placeholders and
 * translate. Each stage's error is returned as it is.
 */
#include "planner/single_statement_analysis.h"

#include <string>
#include <utility>

#include "sql/parse_entry.h"
#include "sql/placeholder_normalizer.h"
#include "sql/subset_check.h"

namespace quorvel {

Result<sql::TranslatedBatch> analyse_single_statement(std::string_view sql, std::string_view count_message) {
  QV_ASSIGN_OR_RETURN(sql::ParsedSqlBatch parsed, sql::parse_sql_batch(sql));
  // Zero statements and two or more both get count_message.
  if (parsed.statements().size() != 1) return EngineError::invalid_argument(std::string(count_message));
  QV_ASSIGN_OR_RETURN(sql::CheckedSqlBatch checked, sql::check_common_subset(std::move(parsed)));
  QV_ASSIGN_OR_RETURN(sql::NormalizedBatch normalized, sql::normalize_placeholders(std::move(checked)));
  return sql::translate_to_sqlite(std::move(normalized));
}

}  // namespace quorvel
