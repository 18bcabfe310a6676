// Placeholder normalization: numbers each statement's placeholders as SQLite numbers `?`
// and `?N`, refuses named and malformed ones, and writes a copy of the SQL text in which
// every placeholder reads `?N`. Pure function of the checked batch.
//
// Translation to SQLite SQL: the text the shards run is the normalized text, copied as is;
// nothing is re-printed from the trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/subset_check.h"

namespace quorvel::sql {

inline constexpr std::uint64_t kMaxParameterNumber = 32766;

struct StatementParameters {
  std::vector<std::uint64_t> parameter_numbers;  // per occurrence, in source order
  std::uint64_t parameter_count = 0;             // the highest number given
};

// Sorted by (start_line, start_column, end_line, end_column) for binary search by span.
struct PlaceholderMetadataEntry {
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;
  std::uint64_t parameter_number = 0;
};

struct NormalizedBatch {
  CheckedSqlBatch checked;
  std::string normalized_sql;  // sql with every placeholder written ?N
  std::vector<StatementParameters> statement_parameters;
  std::vector<std::vector<PlaceholderMetadataEntry>> placeholder_metadata;

  std::string_view sql() const noexcept { return checked.sql(); }
  std::span<const Statement* const> statements() const noexcept { return checked.statements(); }
  const std::vector<std::vector<PlaceholderOccurrence>>& placeholder_occurrences() const noexcept {
    return checked.placeholder_occurrences;
  }
  // The heap bytes it holds: the checked batch's, the normalized text and the numbering.
  std::size_t held_bytes() const noexcept;
};

Result<NormalizedBatch> normalize_placeholders(CheckedSqlBatch batch);

// Indices count from 0; the message counts from 1.
EngineError parameter_limit_error(std::size_t statement_index, std::size_t occurrence_index);
EngineError placeholder_metadata_mismatch_error();

struct TranslatedBatch {
  NormalizedBatch batch;
  std::string sql;  // byte-for-byte copy of batch.normalized_sql

  // The heap bytes it holds: the normalized batch's and the translated text.
  std::size_t held_bytes() const noexcept;
};

TranslatedBatch translate_to_sqlite(NormalizedBatch batch);

}  // namespace quorvel::sql
