// Test helper: renders expressions in prefix form, e.g. "(and (= a 1) (between b 1 2))",
// so that tests can state the shape a parse must have. Recursive; for small test trees only.
#pragma once

#include <string>

#include "sql/ast.h"

namespace quorvel::sql::test_support {

std::string expression_text(const Expr& expression);

}  // namespace quorvel::sql::test_support
