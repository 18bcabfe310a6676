// Shard-key value extraction, the leaf step of shard-key inference: the key value that one
// expression of a statement stands for, judged against the table's key type, with bound
// parameters found through the batch's placeholder metadata. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "catalog/catalog.h"
#include "common/result.h"
#include "common/sql_value.h"
#include "planner/shard_key_value.h"
#include "sql/ast.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

// The statement under inference: its batch, its bound parameters and its index.
struct InferenceContext {
  const sql::NormalizedBatch& batch;
  std::span<const SqlValue> params;
  std::size_t statement_index = 0;
};

// A key value, an expression that is not a constant, or NULL (which matches no row).
struct ExtractedKey {
  enum class Outcome : std::uint8_t { Value, NotConstant, Null };
  Outcome outcome = Outcome::NotConstant;
  ShardKeyValue value;  // Value only
};

Result<ExtractedKey> extract_shard_key_value(const sql::Expr& expression, ShardKeyType key_type,
                                             const InferenceContext& context);

// The 1-based parameter number of the placeholder at `span` in the statement's metadata.
std::optional<std::uint64_t> lookup_placeholder_parameter(const sql::NormalizedBatch& batch,
                                                          std::size_t statement_index,
                                                          const sql::SourceSpan& span) noexcept;

// The expression inside any number of enclosing parentheses.
const sql::Expr& strip_parentheses(const sql::Expr& expression) noexcept;

}  // namespace quorvel
