// The common-subset check: holds every parsed statement to the nine statement forms of the
// common SQL subset (SELECT, INSERT, UPDATE, DELETE, CREATE TABLE, CREATE INDEX, BEGIN,
// COMMIT, ROLLBACK) and their clauses, refusing the first construct outside it by name,
// and collects each statement's placeholders. Pure function of the batch.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/parse_entry.h"
#include "sql/placeholder_occurrence.h"

namespace quorvel::sql {

struct CheckedSqlBatch {
  ParsedSqlBatch parsed;
  // One list per statement, each in the order the check met them (not source order).
  std::vector<std::vector<PlaceholderOccurrence>> placeholder_occurrences;

  std::string_view sql() const noexcept { return parsed.sql(); }
  std::span<const Statement* const> statements() const noexcept { return parsed.statements(); }
  // The heap bytes it holds: the parse's arena and the placeholder lists.
  std::size_t held_bytes() const noexcept;
};

// Fails with Unsupported "statement {n} is outside the common SQL subset: {feature}", or
// LimitExceeded "statement {n} exceeds the common SQL expression depth limit of 128".
Result<CheckedSqlBatch> check_common_subset(ParsedSqlBatch batch);

}  // namespace quorvel::sql
