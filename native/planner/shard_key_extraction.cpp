/*
 * Turns one expression into a shard-key value for inference. extract_shard_key_value strips
 * parentheses and dispatches on the key type. Int64 keys go through extract_int64, which also
 * folds unary plus and minus over a numeric literal; Text and Blob keys accept only a bare literal
 * or a placeholder, through extract_bytes. Placeholders are resolved to bound parameters by
 * lookup_placeholder_parameter, which binary-searches the statement's placeholder metadata by
 * source span. Every value is checked against the key type, and the result is a value, a NULL key,
 * a non-constant marker, or an error for type mismatch, overflow, bad encoding or inconsistency.
 */
#include "planner/shard_key_extraction.h"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>

#include "planner/shard_key_inference.h"

namespace quorvel {
namespace {

using sql::Expr;
using sql::LiteralExpr;
using sql::LiteralKind;

// Statement indexes are 0-based, but messages number statements from 1.
std::string statement_number(const InferenceContext& context) { return std::to_string(context.statement_index + 1); }

EngineError type_mismatch(const InferenceContext& context) {
  return EngineError::type_mismatch("statement " + statement_number(context) +
                                    " has a shard-key value incompatible with its catalog type");
}

EngineError integer_out_of_range(const InferenceContext& context) {
  return EngineError::numeric_out_of_range("statement " + statement_number(context) +
                                           " has a shard-key integer outside the signed 64-bit range");
}

ExtractedKey key_value(ShardKeyValue value) { return ExtractedKey{ExtractedKey::Outcome::Value, std::move(value)}; }
ExtractedKey not_a_constant() { return ExtractedKey{ExtractedKey::Outcome::NotConstant, {}}; }
ExtractedKey null_key() { return ExtractedKey{ExtractedKey::Outcome::Null, {}}; }

// A numeric literal under `negative` minus signs (odd count): its digits read as an
// unsigned magnitude that must fit the signed range, -2^63 included.
Result<ExtractedKey> integer_literal(std::string_view digits, bool negative, const InferenceContext& context) {
  // 2^63 is one past the largest int64 and equals the magnitude of the smallest.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  // Digits are validated in a separate first pass, so any non-digit character is a type mismatch
  // even when overflow would come first; a Float literal such as 1.5 fails here on the dot.
  for (const char c : digits) {
    if (c < '0' || c > '9') return type_mismatch(context);
  }
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is tested before multiplying: magnitude*10+digit exceeds 2^63 exactly when
    // magnitude > (2^63-digit)/10 under integer division. Example: magnitude 922337203685477580
    // passes with digit 8, reaching exactly 2^63, and fails with digit 9.
    if (magnitude > (kMaxMagnitude - digit) / 10) return integer_out_of_range(context);
    magnitude = magnitude * 10 + digit;
  }
  // A magnitude of 2^63 is representable only as a negative value, so a positive
  // 9223372036854775808 is out of range.
  if (!negative && magnitude == kMaxMagnitude) return integer_out_of_range(context);
  // Two's complement negation reaches -2^63 from the magnitude 2^63.
  const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  // Example: magnitude 5 under a minus becomes 2^64-5 as bits, which is -5; magnitude 0 stays 0
  // either way.
  return key_value(ShardKeyValue::int64(static_cast<std::int64_t>(bits)));
}

// Parameter N judged against the key type.
Result<ExtractedKey> bound_value(const sql::PlaceholderExpr& placeholder, ShardKeyType key_type,
                                 const InferenceContext& context) {
  const std::optional<std::uint64_t> number =
      lookup_placeholder_parameter(context.batch, context.statement_index, placeholder.span);
  // A missing number, number 0, or a number beyond the bound parameters means the metadata and the
  // parameters disagree: an inconsistency, not a client error.
  if (!number || *number == 0 || *number > context.params.size()) return shard_key_inference_inconsistency_error();
  const SqlValue& value = context.params[*number - 1];
  switch (sql_value_tag(value)) {
    // NULL is handled before any type check, so a NULL parameter is a Null key for every key type.
    case SqlValueTag::Null:
      return null_key();
    case SqlValueTag::Int64:
      // Each break in this switch ends in the type mismatch after it.
      if (key_type != ShardKeyType::Int64) break;
      return key_value(ShardKeyValue::int64(std::get<std::int64_t>(value)));
    case SqlValueTag::UInt64: {
      if (key_type != ShardKeyType::Int64) break;
      const std::uint64_t unsigned_value = std::get<std::uint64_t>(value);
      // An unsigned value above the largest int64, such as 2^63, is out of range rather than
      // wrapped.
      if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return integer_out_of_range(context);
      }
      return key_value(ShardKeyValue::int64(static_cast<std::int64_t>(unsigned_value)));
    }
    case SqlValueTag::Text:
      if (key_type != ShardKeyType::Text) break;
      return key_value(ShardKeyValue::text(std::get<SqlText>(value).bytes));
    case SqlValueTag::NonUtf8Text:
      // Non-UTF-8 text bound to a Text key is an encoding error; bound to any other key type, it
      // is a type mismatch.
      if (key_type != ShardKeyType::Text) break;
      return EngineError::invalid_text_encoding("statement " + statement_number(context) +
                                                " binds non-UTF-8 text to its shard key");
    case SqlValueTag::Binary:
      if (key_type != ShardKeyType::Blob) break;
      return key_value(ShardKeyValue::blob(std::get<SqlBinary>(value).bytes));
    // Booleans, floats and decimals match no key type.
    case SqlValueTag::Boolean:
    case SqlValueTag::Float64:
    case SqlValueTag::Decimal:
      break;
  }
  return type_mismatch(context);
}

// An Int64 key: a numeric literal under any chain of unary signs and parentheses, or a bare
// literal or placeholder.
Result<ExtractedKey> extract_int64(const Expr& expression, const InferenceContext& context) {
  if (const auto* literal = expression.as<LiteralExpr>()) {
    switch (literal->literal) {
      case LiteralKind::Integer:
      case LiteralKind::Float:
        // A bare numeric literal is taken as positive.
        return integer_literal(literal->value, false, context);
      case LiteralKind::String:
      case LiteralKind::Boolean:
        return type_mismatch(context);
      case LiteralKind::Null:
        return null_key();
      case LiteralKind::Blob:
        return shard_key_inference_inconsistency_error();
    }
  }
  if (const auto* placeholder = expression.as<sql::PlaceholderExpr>()) {
    return bound_value(*placeholder, ShardKeyType::Int64, context);
  }
  // Each Minus toggles the sign, so - - 5 is 5 and -(-(-5)) is -5; parentheses are stripped at
  // every step of the chain.
  bool negative = false;
  const Expr* current = &expression;
  while (const auto* unary = current->as<sql::UnaryExpr>()) {
    if (unary->op == sql::UnaryOperator::Minus) {
      negative = !negative;
    } else if (unary->op != sql::UnaryOperator::Plus) {
      // Any other unary operator makes the expression non-constant.
      return not_a_constant();
    }
    current = &strip_parentheses(*unary->operand);
  }
  // Reached when the expression is neither a literal, a placeholder nor a unary.
  if (current == &expression) return not_a_constant();
  const auto* literal = current->as<LiteralExpr>();
  // Only literals are folded under signs; a signed placeholder is not a constant.
  if (!literal) return not_a_constant();
  switch (literal->literal) {
    case LiteralKind::Integer:
    case LiteralKind::Float:
      return integer_literal(literal->value, negative, context);
    case LiteralKind::Blob:
      return shard_key_inference_inconsistency_error();
    default:
      return not_a_constant();  // a signed string, boolean or NULL
  }
}

// A Text or Blob key: only a bare literal or placeholder is a constant.
Result<ExtractedKey> extract_bytes(const Expr& expression, ShardKeyType key_type, const InferenceContext& context) {
  // A Text key accepts only a string literal. Under a Blob key a string literal is a mismatch and
  // a blob literal an inconsistency, so a Blob key gets a value only from a bound Binary
  // parameter.
  if (const auto* literal = expression.as<LiteralExpr>()) {
    switch (literal->literal) {
      case LiteralKind::String:
        if (key_type != ShardKeyType::Text) return type_mismatch(context);
        return key_value(ShardKeyValue::text(literal->value));
      case LiteralKind::Integer:
      case LiteralKind::Float:
      case LiteralKind::Boolean:
        return type_mismatch(context);
      case LiteralKind::Null:
        return null_key();
      case LiteralKind::Blob:
        return shard_key_inference_inconsistency_error();
    }
  }
  if (const auto* placeholder = expression.as<sql::PlaceholderExpr>()) {
    return bound_value(*placeholder, key_type, context);
  }
  // Any other expression is not a constant.
  return not_a_constant();
}

}  // namespace

// Follows inner links until the first node that is not a parenthesis; the result refers into the
// same tree as the argument.
const Expr& strip_parentheses(const Expr& expression) noexcept {
  const Expr* current = &expression;
  while (const auto* paren = current->as<sql::ParenExpr>()) current = paren->inner;
  return *current;
}

Result<ExtractedKey> extract_shard_key_value(const Expr& expression, ShardKeyType key_type,
                                             const InferenceContext& context) {
  const Expr& stripped = strip_parentheses(expression);
  if (key_type == ShardKeyType::Int64) return extract_int64(stripped, context);
  return extract_bytes(stripped, key_type, context);
}

std::optional<std::uint64_t> lookup_placeholder_parameter(const sql::NormalizedBatch& batch,
                                                          std::size_t statement_index,
                                                          const sql::SourceSpan& span) noexcept {
  // A statement index beyond the metadata yields none, which bound_value reports as an
  // inconsistency.
  if (statement_index >= batch.placeholder_metadata.size()) return std::nullopt;
  const auto& entries = batch.placeholder_metadata[statement_index];
  // The span is widened into the same start line, start column, end line, end column order used
  // for the entries, so the two compare lexicographically.
  const auto key = std::make_tuple(std::uint64_t{span.start.line}, std::uint64_t{span.start.column},
                                   std::uint64_t{span.end.line}, std::uint64_t{span.end.column});
  const auto position = [](const sql::PlaceholderMetadataEntry& entry) {
    return std::tie(entry.start_line, entry.start_column, entry.end_line, entry.end_column);
  };
  // lower_bound requires each statement's entries to be sorted by that position; it finds the
  // first entry that is not before the span.
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [&](const sql::PlaceholderMetadataEntry& entry, const auto& wanted) {
                                     return position(entry) < wanted;
                                   });
  // Only an exact span match counts; a neighbouring placeholder is never taken.
  if (it == entries.end() || position(*it) != key) return std::nullopt;
  return it->parameter_number;
}

}  // namespace quorvel
