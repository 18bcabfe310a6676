/*
 * Formats a ParseError as text. display gives the kind name, then the line and column, then the
 * detail after a colon only when there is one. debug wraps that display text, quoted.
 */
#include "sql/parse_error.h"

namespace quorvel::sql {

namespace {

const char* kind_text(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::UnrecognizedToken: return "unrecognized token";
    case ParseErrorKind::Syntax: return "syntax error";
    case ParseErrorKind::RecursionLimit: return "recursion limit exceeded";
  }
  return "syntax error";
}

}  // namespace

std::string ParseError::display() const {
  std::string out = kind_text(kind_);
  out += " at line " + std::to_string(position_.line) + ", column " + std::to_string(position_.column);
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

std::string ParseError::debug() const { return "ParseError { " + debug_quote(display()) + " }"; }

}  // namespace quorvel::sql
