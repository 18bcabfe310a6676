// check_sql: a SQL text parsed and run through the common-subset check, the two steps the
// SQL front-end tests take before looking at a checked batch. Stateless.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"
#include "sql/parse_entry.h"
#include "sql/subset_check.h"

namespace quorvel::sql::test_support {

inline Result<CheckedSqlBatch> check_sql(const std::string& sql) {
  Result<ParsedSqlBatch> parsed = parse_sql_batch(sql);
  if (!parsed.ok()) return std::move(parsed).error();
  return check_common_subset(std::move(parsed).value());
}

}  // namespace quorvel::sql::test_support
