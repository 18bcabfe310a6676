// The expression rules of the common SQL subset: which expression forms, literals,
// placeholders and aggregate calls each clause admits, how deep an expression may nest,
// and what LIMIT and OFFSET may hold. Placeholders that are accepted are recorded in the
// statement's occurrence list. Pure functions of the tree; recursion is capped by the depth
// limit, and single-operand chains are followed in a loop.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/placeholder_occurrence.h"

namespace quorvel::sql {

inline constexpr std::uint32_t kSubsetExpressionDepthLimit = 128;
// The refused feature of a placeholder where a schema expression stands.
inline constexpr std::string_view kSchemaPlaceholders = "placeholders in schema expressions";

// What an expression may contain where it stands.
struct ExpressionContext {
  bool columns;
  bool placeholders;
  bool aggregates;
};

inline constexpr ExpressionContext kProjectionContext{true, true, true};  // projection, HAVING, ORDER BY
inline constexpr ExpressionContext kFilterContext{true, true, false};     // WHERE, GROUP BY, SET values
inline constexpr ExpressionContext kValuesContext{false, true, false};    // INSERT ... VALUES
inline constexpr ExpressionContext kCheckContext{true, false, false};     // CHECK

// The outcome of a subset rule: accepted, refused with a feature name, or nested past
// the depth limit.
class SubsetVerdict {
 public:
  static SubsetVerdict accepted() noexcept { return SubsetVerdict(Outcome::Accepted, {}); }
  static SubsetVerdict refused(std::string_view feature) noexcept { return SubsetVerdict(Outcome::Refused, feature); }
  static SubsetVerdict too_deep() noexcept { return SubsetVerdict(Outcome::TooDeep, {}); }

  bool ok() const noexcept { return outcome_ == Outcome::Accepted; }
  bool too_deep_refusal() const noexcept { return outcome_ == Outcome::TooDeep; }
  std::string_view feature() const noexcept { return feature_; }

 private:
  enum class Outcome : std::uint8_t { Accepted, Refused, TooDeep };
  SubsetVerdict(Outcome outcome, std::string_view feature) noexcept : outcome_(outcome), feature_(feature) {}

  Outcome outcome_;
  std::string_view feature_;  // a static feature name
};

// `depth` is 1 for an expression handed in by a statement rule.
SubsetVerdict check_subset_expression(const Expr& expression, ExpressionContext context, std::uint32_t depth,
                                      std::vector<PlaceholderOccurrence>& occurrences);

SubsetVerdict check_subset_aggregate(const FunctionExpr& call, ExpressionContext caller, std::uint32_t depth,
                                     std::vector<PlaceholderOccurrence>& occurrences);

SubsetVerdict check_limit_offset(const Limit& limit, std::vector<PlaceholderOccurrence>& occurrences);

}  // namespace quorvel::sql
