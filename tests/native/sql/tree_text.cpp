/*
 * Renders a parsed `Expr` tree as prefix text: a parenthesised operator or node name followed by
 * its operands, each produced by a recursive call to `expression_text`. `binary_text` supplies the
 * SQL spelling of each binary operator, and `list_text` appends expression lists. Identifiers,
 * placeholders and most literals print their stored text as they are. Exists, subquery and raise
 * nodes print only their kind, so tests can compare tree shapes but not their inner contents.
 */
#include "tree_text.h"

namespace quorvel::sql::test_support {

namespace {

// Binary operators print with their SQL spelling, so "a <> b" renders as "(<> a b)".
const char* binary_text(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Or: return "or";
    case BinaryOperator::And: return "and";
    case BinaryOperator::Equal: return "=";
    case BinaryOperator::NotEqual: return "<>";
    case BinaryOperator::Less: return "<";
    case BinaryOperator::LessEqual: return "<=";
    case BinaryOperator::Greater: return ">";
    case BinaryOperator::GreaterEqual: return ">=";
    case BinaryOperator::BitAnd: return "&";
    case BinaryOperator::BitOr: return "|";
    case BinaryOperator::ShiftLeft: return "<<";
    case BinaryOperator::ShiftRight: return ">>";
    case BinaryOperator::Add: return "+";
    case BinaryOperator::Subtract: return "-";
    case BinaryOperator::Multiply: return "*";
    case BinaryOperator::Divide: return "/";
    case BinaryOperator::Modulo: return "%";
    case BinaryOperator::Concat: return "||";
    case BinaryOperator::JsonExtract: return "->";
    case BinaryOperator::JsonExtractText: return "->>";
  }
  // Reached only when `op` holds a value that none of the cases name.
  return "?";
}

// Each item gets a leading space so the result can follow an operator or operand directly. An
// empty list adds nothing, so a row with no items renders as "(row)".
std::string list_text(ExprList items) {
  std::string out;
  for (const Expr* item : items) out += " " + expression_text(*item);
  return out;
}

}  // namespace

std::string expression_text(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Identifier: return std::string(e.as<IdentifierExpr>()->name.text);
    // Parts are joined with dots in order, so parts a, b and c give "a.b.c".
    case ExprKind::CompoundIdentifier: {
      std::string out;
      for (const Identifier& part : e.as<CompoundIdentifierExpr>()->parts) {
        if (!out.empty()) out += ".";
        out += part.text;
      }
      return out;
    }
    case ExprKind::Literal: {
      const auto* literal = e.as<LiteralExpr>();
      switch (literal->literal) {
        // String and blob values are wrapped in quotes and printed as stored, so the rendered text
        // shows the literal's kind as well as its value.
        case LiteralKind::String: return "'" + std::string(literal->value) + "'";
        case LiteralKind::Blob: return "x'" + std::string(literal->value) + "'";
        case LiteralKind::Null: return "NULL";
        case LiteralKind::Boolean: return literal->boolean_value ? "TRUE" : "FALSE";
        // Any other literal kind prints its stored text unchanged.
        default: return std::string(literal->value);
      }
    }
    case ExprKind::Placeholder: return std::string(e.as<PlaceholderExpr>()->text);
    // Parentheses are kept as their own node so tests can tell "(a)" from "a".
    case ExprKind::Paren: return "(paren " + expression_text(*e.as<ParenExpr>()->inner) + ")";
    case ExprKind::Unary: {
      const auto* unary = e.as<UnaryExpr>();
      // Minus, plus and not get word names. Every other unary operator renders as "~".
      const char* op = unary->op == UnaryOperator::Minus ? "neg"
                       : unary->op == UnaryOperator::Plus ? "pos"
                       : unary->op == UnaryOperator::Not  ? "not"
                                                          : "~";
      return std::string("(") + op + " " + expression_text(*unary->operand) + ")";
    }
    case ExprKind::Binary: {
      const auto* binary = e.as<BinaryExpr>();
      // Left then right, so "a = 1" renders as "(= a 1)".
      return std::string("(") + binary_text(binary->op) + " " + expression_text(*binary->left) + " " +
             expression_text(*binary->right) + ")";
    }
    case ExprKind::NullTest: {
      const auto* test = e.as<NullTestExpr>();
      return std::string(test->not_null ? "(notnull " : "(isnull ") + expression_text(*test->operand) + ")";
    }
    case ExprKind::Is: {
      const auto* is = e.as<IsExpr>();
      // This builds one of four names: is, is-not, is-distinct or is-not-distinct.
      std::string op = is->negated ? "is-not" : "is";
      if (is->distinct_from) op += "-distinct";
      return "(" + op + " " + expression_text(*is->left) + " " + expression_text(*is->right) + ")";
    }
    case ExprKind::Between: {
      const auto* between = e.as<BetweenExpr>();
      // Operand, low and high appear in that order, so "b NOT BETWEEN 1 AND 2" renders as
      // "(not-between b 1 2)".
      return std::string(between->negated ? "(not-between " : "(between ") + expression_text(*between->operand) +
             " " + expression_text(*between->low) + " " + expression_text(*between->high) + ")";
    }
    case ExprKind::InList: {
      const auto* in = e.as<InListExpr>();
      return std::string(in->negated ? "(not-in " : "(in ") + expression_text(*in->operand) + list_text(in->items) + ")";
    }
    // Only the tested operand is rendered, not the select on the right.
    case ExprKind::InSelect: return "(in-select " + expression_text(*e.as<InSelectExpr>()->operand) + ")";
    case ExprKind::InTable: {
      const auto* in = e.as<InTableExpr>();
      return "(in-table " + expression_text(*in->operand) + " " + std::string(in->table.name.text) + ")";
    }
    case ExprKind::Like: {
      const auto* like = e.as<LikeExpr>();
      const char* op = like->op == LikeOperator::Like ? "like"
                       : like->op == LikeOperator::Glob ? "glob"
                       : like->op == LikeOperator::Regexp ? "regexp"
                                                          : "match";
      // A negated match gets a "not-" prefix, so "a NOT GLOB b ESCAPE c" renders as "(not-glob a b
      // escape c)".
      std::string out = std::string("(") + (like->negated ? "not-" : "") + op + " " + expression_text(*like->operand) +
                        " " + expression_text(*like->pattern);
      if (like->escape) out += " escape " + expression_text(*like->escape);
      return out + ")";
    }
    case ExprKind::Case: {
      const auto* when = e.as<CaseExpr>();
      // The optional case operand comes first, then one "(when ...)" per branch in order, then an
      // optional "(else ...)".
      std::string out = "(case";
      if (when->operand) out += " " + expression_text(*when->operand);
      for (const CaseBranch& branch : when->branches) {
        out += " (when " + expression_text(*branch.when) + " " + expression_text(*branch.then) + ")";
      }
      if (when->else_result) out += " (else " + expression_text(*when->else_result) + ")";
      return out + ")";
    }
    case ExprKind::Function: {
      const auto* call = e.as<FunctionExpr>();
      // Flags and parts are appended in a fixed order: distinct, "*", the arguments, the filter,
      // then "over". Only the presence of an OVER clause is shown, not its window.
      std::string out = "(call " + std::string(call->name.text);
      if (call->distinct) out += " distinct";
      if (call->star) out += " *";
      out += list_text(call->arguments);
      if (call->filter) out += " (filter " + expression_text(*call->filter) + ")";
      if (call->has_over) out += " over";
      return out + ")";
    }
    case ExprKind::Cast: {
      const auto* cast = e.as<CastExpr>();
      std::string type;
      // The type's words are joined with single spaces, with no leading space before the first
      // word.
      for (const Identifier& word : cast->type->words) type += (type.empty() ? "" : " ") + std::string(word.text);
      return "(cast " + expression_text(*cast->operand) + " " + type + ")";
    }
    case ExprKind::Collate: {
      const auto* collate = e.as<CollateExpr>();
      return "(collate " + expression_text(*collate->operand) + " " + std::string(collate->collation.text) + ")";
    }
    case ExprKind::Exists: return "(exists)";
    case ExprKind::Subquery: return "(subquery)";
    case ExprKind::Row: return "(row" + list_text(e.as<RowExpr>()->items) + ")";
    case ExprKind::Raise: return "(raise)";
    // Prints the text that `keyword_text` gives for the stored keyword.
    case ExprKind::CurrentTime: return std::string(keyword_text(e.as<CurrentTimeExpr>()->keyword));
  }
  // Reached only when `e.kind` holds a value that none of the cases name.
  return "?";
}

}  // namespace quorvel::sql::test_support
