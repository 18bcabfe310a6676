// libFuzzer target for the SQL front end: arbitrary bytes go through the parse entry and,
// when they parse, through the walk, the common-subset check, placeholder normalization,
// translation and both schema SQL gates. It traps on a broken invariant: an unexpected
// error kind, a limit not enforced, text not kept byte for byte, or a normalized text that
// does not parse back to the same placeholders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sql/expression_walk.h"
#include "sql/parse_entry.h"
#include "sql/placeholder_normalizer.h"
#include "sql/schema_sql_gates.h"
#include "sql/subset_check.h"

namespace {

using namespace quorvel;
using namespace quorvel::sql;
using quorvel::fuzz::require;

bool is_parse_failure(const EngineError& error) {
  return error.kind() == ErrorKind::InvalidQuery || error.kind() == ErrorKind::LimitExceeded;
}

// Normalized text parses again, keeps its statements and numbers every placeholder as before.
void check_normalized_round_trip(const NormalizedBatch& normalized) {
  if (normalized.normalized_sql.size() > kMaxSqlTextBytes) return;
  Result<ParsedSqlBatch> reparsed = parse_sql_batch(normalized.normalized_sql);
  require(reparsed.ok());
  require(reparsed->statements().size() == normalized.statements().size());
  Result<CheckedSqlBatch> rechecked = check_common_subset(std::move(reparsed).value());
  require(rechecked.ok());
  Result<NormalizedBatch> again = normalize_placeholders(std::move(rechecked).value());
  require(again.ok());
  require(again->normalized_sql == normalized.normalized_sql);
  for (std::size_t i = 0; i < normalized.statement_parameters.size(); ++i) {
    require(again->statement_parameters[i].parameter_numbers == normalized.statement_parameters[i].parameter_numbers);
    require(again->statement_parameters[i].parameter_count == normalized.statement_parameters[i].parameter_count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);

  const Status migration = check_catalog_migration_sql(sql);
  require(migration.ok() || is_parse_failure(migration.error()) ||
          migration.error().kind() == ErrorKind::FailedPrecondition);
  const Status reusable = check_reusable_schema_sql(sql);
  require(reusable.ok() || reusable.error().kind() == ErrorKind::FailedPrecondition);

  Result<ParsedSqlBatch> parsed = parse_sql_batch(sql);
  if (!parsed.ok()) {
    require(is_parse_failure(parsed.error()));
    require(size <= kMaxSqlTextBytes || parsed.error().kind() == ErrorKind::LimitExceeded);
    return 0;
  }
  require(size <= kMaxSqlTextBytes);
  require(sql.find('\0') == std::string_view::npos);
  require(parsed->sql() == sql);
  require(parsed->statements().size() <= kMaxStatementCount);

  std::size_t expressions = 0;
  for (const Statement* statement : parsed->statements()) {
    require(statement->span.begin_offset <= statement->span.end_offset && statement->span.end_offset <= size);
    walk_statement_expressions(*statement, [&](const Expr& expression) {
      require(expression.span.begin_offset <= expression.span.end_offset && expression.span.end_offset <= size);
      ++expressions;
      return WalkControl::Continue;
    });
  }
  require(expressions <= size);

  Result<CheckedSqlBatch> checked = check_common_subset(std::move(parsed).value());
  if (!checked.ok()) {
    require(checked.error().kind() == ErrorKind::Unsupported || checked.error().kind() == ErrorKind::LimitExceeded);
    return 0;
  }
  Result<NormalizedBatch> normalized = normalize_placeholders(std::move(checked).value());
  if (!normalized.ok()) {
    const ErrorKind kind = normalized.error().kind();
    require(kind == ErrorKind::InvalidQuery || kind == ErrorKind::Unsupported || kind == ErrorKind::LimitExceeded);
    return 0;
  }
  check_normalized_round_trip(*normalized);
  const TranslatedBatch translated = translate_to_sqlite(std::move(normalized).value());
  require(translated.sql == translated.batch.normalized_sql);
  require(translated.sql.find('\0') == std::string::npos);
  return 0;
}
