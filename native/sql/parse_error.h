// ParseError: why the parser gave up on a text, with where. Carried as the source of the
// EngineError that the parse entry returns; its text never reaches the diagnostic.
#pragma once

#include <cstdint>
#include <string>

#include "common/engine_error.h"
#include "sql/source_position.h"

namespace quorvel::sql {

enum class ParseErrorKind : std::uint8_t {
  UnrecognizedToken,
  Syntax,
  RecursionLimit,
};

class ParseError final : public ErrorSource {
 public:
  ParseError(ParseErrorKind kind, SourcePosition position, std::string detail)
      : kind_(kind), position_(position), detail_(std::move(detail)) {}

  ParseErrorKind kind() const noexcept { return kind_; }
  SourcePosition position() const noexcept { return position_; }
  const std::string& detail() const noexcept { return detail_; }

  // "syntax error at line 1, column 8: expected an expression, found ')'"
  std::string display() const override;
  std::string debug() const override;

 private:
  ParseErrorKind kind_;
  SourcePosition position_;
  std::string detail_;
};

}  // namespace quorvel::sql
