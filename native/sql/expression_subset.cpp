/*
 * Decides whether an expression tree, an aggregate call or a LIMIT/OFFSET clause stays inside the
 * subset, and returns a SubsetVerdict that names the first refused feature.
 * check_subset_expression follows the last operand of each form in a loop and recurses into the
 * other operands one level deeper. A Function node is handed to check_subset_aggregate, which
 * checks its single argument with aggregates switched off, so aggregates cannot nest. Each
 * accepted placeholder is appended to the caller's occurrence vector in the order it is met, and
 * entries appended before a later refusal stay in the vector.
 */
#include "sql/expression_subset.h"

#include <array>
#include <string>

#include "common/ascii_case.h"

namespace quorvel::sql {

namespace {

// Generic feature name for any node shape that is refused. It is a string_view over static
// storage, which matches SubsetVerdict's rule that feature names are static.
constexpr std::string_view kExpressionForm = "expression form";
constexpr std::string_view kLiteralForm = "literal form";

// Copies the placeholder text into an owned std::string, so the occurrence does not borrow from
// the tree, and records the start and end line and column of its span.
void record_placeholder_occurrence(std::vector<PlaceholderOccurrence>& occurrences,
                                   const PlaceholderExpr& placeholder) {
  occurrences.push_back(PlaceholderOccurrence{
      std::string(placeholder.text),
      placeholder.span.start.line,
      placeholder.span.start.column,
      placeholder.span.end.line,
      placeholder.span.end.column,
  });
}

// Admits arithmetic, comparison, AND and OR. The default refuses every other operator, so an
// operator added to BinaryOperator stays refused until it is listed here.
bool is_subset_binary_operator(BinaryOperator op) noexcept {
  switch (op) {
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Modulo:
    case BinaryOperator::Equal:
    case BinaryOperator::NotEqual:
    case BinaryOperator::Less:
    case BinaryOperator::Greater:
    case BinaryOperator::LessEqual:
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::And:
    case BinaryOperator::Or:
      return true;
    default:
      return false;
  }
}

// IS NULL, IS TRUE, IS FALSE and their IS NOT forms; a general IS compares two values.
bool is_truth_or_null_test(const IsExpr& is) noexcept {
  // IS DISTINCT FROM is refused even when its right side is NULL or a boolean.
  if (is.distinct_from) return false;
  // Only the right operand decides: x IS NULL and x IS NOT TRUE pass, while x IS y with an
  // identifier on the right fails. The caller then checks the left operand.
  const auto* literal = is.right->as<LiteralExpr>();
  return literal && (literal->literal == LiteralKind::Null || literal->literal == LiteralKind::Boolean);
}

// A blob is the only refused literal kind. Every other kind is accepted without looking at its
// text.
SubsetVerdict check_literal(const LiteralExpr& literal) {
  // Numbers, single-quoted strings, booleans and NULL; SQLite has no long-literal marker.
  return literal.literal == LiteralKind::Blob ? SubsetVerdict::refused(kLiteralForm) : SubsetVerdict::accepted();
}

bool is_subset_aggregate_name(std::string_view name) noexcept {
  // Case-insensitive match against the five names: "count" or "Sum" pass, and any other name
  // fails.
  static constexpr std::array<std::string_view, 5> kNames = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  for (const std::string_view candidate : kNames) {
    if (equals_ascii_nocase(name, candidate)) return true;
  }
  return false;
}

// A placeholder is accepted and recorded in any LIMIT or OFFSET. An integer literal is accepted
// only if every character of its text is in 0-9, so text "10" passes. An empty text leaves
// digits_only true and also passes. Every other value is refused.
SubsetVerdict check_limit_value(const Expr& value, std::vector<PlaceholderOccurrence>& occurrences) {
  if (const auto* placeholder = value.as<PlaceholderExpr>()) {
    record_placeholder_occurrence(occurrences, *placeholder);
    return SubsetVerdict::accepted();
  }
  if (const auto* literal = value.as<LiteralExpr>(); literal && literal->literal == LiteralKind::Integer) {
    bool digits_only = true;
    for (const char c : literal->value) digits_only = digits_only && c >= '0' && c <= '9';
    if (digits_only) return SubsetVerdict::accepted();
  }
  return SubsetVerdict::refused("LIMIT or OFFSET value");
}

}  // namespace

SubsetVerdict check_subset_expression(const Expr& expression, ExpressionContext context, std::uint32_t depth,
                                      std::vector<PlaceholderOccurrence>& occurrences) {
  // Single-operand forms and the last operand of each form continue the loop; only the
  // other operands recurse, each one level deeper.
  const Expr* current = &expression;
  while (true) {
    // Checked on each loop turn as well as on entry, because following an operand raises depth at
    // the end of the loop. Starting at depth 1 with a limit of 128, a node nested 128 levels down
    // is still checked, and the 129th level returns too_deep.
    if (depth > kSubsetExpressionDepthLimit) return SubsetVerdict::too_deep();
    const Expr& e = *current;
    // Captures depth by reference, so each recursive check starts one level below the node being
    // looked at now, including levels added by followed operands.
    const auto recurse = [&](const Expr& operand) {
      return check_subset_expression(operand, context, depth + 1, occurrences);
    };
    switch (e.kind) {
      case ExprKind::Identifier:
        // A bare column name is allowed only where the context admits columns. In the VALUES
        // context it is refused.
        return context.columns ? SubsetVerdict::accepted() : SubsetVerdict::refused(kExpressionForm);
      case ExprKind::CompoundIdentifier:
        // A qualified name must have exactly two parts, table.column. Any other part count is
        // refused, as are qualified names where columns are not admitted.
        return context.columns && e.as<CompoundIdentifierExpr>()->parts.size() == 2
                   ? SubsetVerdict::accepted()
                   : SubsetVerdict::refused(kExpressionForm);
      case ExprKind::Literal:
        return check_literal(*e.as<LiteralExpr>());
      case ExprKind::Placeholder:
        // Where placeholders are not admitted (the CHECK context), a placeholder is refused with
        // the schema-placeholder feature name instead of the generic one.
        if (!context.placeholders) return SubsetVerdict::refused(kSchemaPlaceholders);
        record_placeholder_occurrence(occurrences, *e.as<PlaceholderExpr>());
        return SubsetVerdict::accepted();
      case ExprKind::Paren:
        // Parentheses add no check of their own. The inner expression is followed one level
        // deeper.
        current = e.as<ParenExpr>()->inner;
        break;
      case ExprKind::Unary: {
        const auto* unary = e.as<UnaryExpr>();
        // Bitwise NOT is the only refused unary operator. The operand of any other unary operator
        // is followed.
        if (unary->op == UnaryOperator::BitNot) return SubsetVerdict::refused(kExpressionForm);
        current = unary->operand;
        break;
      }
      case ExprKind::NullTest:
        current = e.as<NullTestExpr>()->operand;
        break;
      case ExprKind::Is: {
        const auto* is = e.as<IsExpr>();
        if (!is_truth_or_null_test(*is)) return SubsetVerdict::refused(kExpressionForm);
        // The right side was already confirmed to be a NULL or boolean literal, so only the left
        // side needs checking.
        current = is->left;
        break;
      }
      case ExprKind::Binary: {
        const auto* binary = e.as<BinaryExpr>();
        if (!is_subset_binary_operator(binary->op)) return SubsetVerdict::refused(kExpressionForm);
        // The left operand is recursed into and the right one is followed, so a deep right-hand
        // chain costs no call depth.
        if (SubsetVerdict verdict = recurse(*binary->left); !verdict.ok()) return verdict;
        current = binary->right;
        break;
      }
      case ExprKind::Between: {
        const auto* between = e.as<BetweenExpr>();
        // The operand and the low bound are recursed into, and the high bound is followed.
        if (SubsetVerdict verdict = recurse(*between->operand); !verdict.ok()) return verdict;
        if (SubsetVerdict verdict = recurse(*between->low); !verdict.ok()) return verdict;
        current = between->high;
        break;
      }
      case ExprKind::InList: {
        const auto* in = e.as<InListExpr>();
        // An empty IN list is refused before its operand is checked.
        if (in->items.empty()) return SubsetVerdict::refused(kExpressionForm);
        if (SubsetVerdict verdict = recurse(*in->operand); !verdict.ok()) return verdict;
        for (const Expr* item : in->items) {
          if (SubsetVerdict verdict = recurse(*item); !verdict.ok()) return verdict;
        }
        // Returns here because an IN list has no single last operand to follow.
        return SubsetVerdict::accepted();
      }
      case ExprKind::Like: {
        const auto* like = e.as<LikeExpr>();
        // Only plain LIKE is admitted, and only without ESCAPE. The operand is recursed into and
        // the pattern is followed.
        if (like->op != LikeOperator::Like || like->escape) return SubsetVerdict::refused(kExpressionForm);
        if (SubsetVerdict verdict = recurse(*like->operand); !verdict.ok()) return verdict;
        current = like->pattern;
        break;
      }
      case ExprKind::Case: {
        const auto* when = e.as<CaseExpr>();
        // The operand of a simple CASE is optional. The searched form has none.
        if (when->operand) {
          if (SubsetVerdict verdict = recurse(*when->operand); !verdict.ok()) return verdict;
        }
        for (const CaseBranch& branch : when->branches) {
          if (SubsetVerdict verdict = recurse(*branch.when); !verdict.ok()) return verdict;
          if (SubsetVerdict verdict = recurse(*branch.then); !verdict.ok()) return verdict;
        }
        // A CASE without ELSE has nothing left to follow once every branch has passed.
        if (!when->else_result) return SubsetVerdict::accepted();
        current = when->else_result;
        break;
      }
      case ExprKind::Function:
        if (!context.aggregates) return SubsetVerdict::refused(kExpressionForm);
        // Passes depth unchanged, and the aggregate check adds one level for its argument.
        return check_subset_aggregate(*e.as<FunctionExpr>(), context, depth, occurrences);
      case ExprKind::InSelect:
      case ExprKind::InTable:
      case ExprKind::Cast:
      case ExprKind::Collate:
      case ExprKind::Exists:
      case ExprKind::Subquery:
      case ExprKind::Row:
      case ExprKind::Raise:
      case ExprKind::CurrentTime:
        return SubsetVerdict::refused(kExpressionForm);
    }
    // Reached only through a break, that is, after current has moved to a followed operand.
    ++depth;
  }
}

SubsetVerdict check_subset_aggregate(const FunctionExpr& call, ExpressionContext caller, std::uint32_t depth,
                                     std::vector<PlaceholderOccurrence>& occurrences) {
  // SQLite function names are one identifier, never schema-qualified; ODBC {fn} does not exist.
  if (call.name.quoted()) return SubsetVerdict::refused("quoted or ODBC aggregate functions");
  if (!is_subset_aggregate_name(call.name.text)) return SubsetVerdict::refused("scalar or unknown functions");
  if (call.filter || call.has_over) return SubsetVerdict::refused("aggregate function modifiers");
  // A star counts as one argument, so COUNT(*) passes the count check. SUM(a, b) counts 2 and is
  // refused, as is any ORDER BY inside the call.
  const std::size_t argument_count = call.star ? 1 : call.arguments.size();
  if (!call.order_by.empty() || argument_count != 1) return SubsetVerdict::refused("aggregate function arguments");
  if (call.star) {
    // Only a plain COUNT(*) is accepted. SUM(*), COUNT(DISTINCT *) and COUNT(ALL *) are refused.
    const bool plain_count = equals_ascii_nocase(call.name.text, "COUNT") && !call.distinct && !call.all;
    return plain_count ? SubsetVerdict::accepted() : SubsetVerdict::refused("aggregate wildcard arguments");
  }
  // The argument keeps the caller's column and placeholder rules but loses aggregates, so
  // COUNT(MAX(x)) is refused at the inner call. DISTINCT on a non-star argument is not checked
  // here.
  const ExpressionContext argument{caller.columns, caller.placeholders, false};
  return check_subset_expression(*call.arguments[0], argument, depth + 1, occurrences);
}

SubsetVerdict check_limit_offset(const Limit& limit, std::vector<PlaceholderOccurrence>& occurrences) {
  // LIMIT ALL and a missing count are both refused under the same feature name.
  if (limit.all || !limit.count) return SubsetVerdict::refused("LIMIT ALL");
  // Checks the values, and records their placeholders, in source order. In the comma form the
  // offset is written first.
  const Expr* first = limit.comma_form ? limit.offset : limit.count;
  const Expr* second = limit.comma_form ? limit.count : limit.offset;
  if (SubsetVerdict verdict = check_limit_value(*first, occurrences); !verdict.ok()) return verdict;
  if (second) return check_limit_value(*second, occurrences);
  return SubsetVerdict::accepted();
}

}  // namespace quorvel::sql
