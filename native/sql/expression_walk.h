// Expression walks over statement trees: a hook runs before each expression, in source
// order, and may stop the walk. Every expression is reached: all clauses, nested queries,
// column, constraint and index definitions, trigger bodies. The walk keeps its own stack,
// so a tree of any depth costs no call-stack depth. Reads the tree only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "sql/ast.h"

namespace quorvel::sql {

enum class WalkControl : std::uint8_t { Continue, Stop };

// A non-owning reference to a callable WalkControl(const Expr&); the callable must
// outlive the walk (a lambda written in the call does).
class ExpressionVisitor {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ExpressionVisitor>)
  ExpressionVisitor(F&& f) noexcept  // NOLINT: implicit by design
      : context_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* context, const Expr& expr) {
          return (*static_cast<std::remove_reference_t<F>*>(context))(expr);
        }) {}

  WalkControl operator()(const Expr& expr) const { return call_(context_, expr); }

 private:
  void* context_;
  WalkControl (*call_)(void*, const Expr&);
};

// Both return true when the visitor stopped the walk.
bool walk_statement_expressions(const Statement& statement, ExpressionVisitor visitor);
bool walk_expression(const Expr& expression, ExpressionVisitor visitor);

}  // namespace quorvel::sql
