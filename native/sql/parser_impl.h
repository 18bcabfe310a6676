// Parser: the state of one parse (token cursor, arena, depth, first error) and its grammar
// rules, one method per rule. Private to the parser's translation units.
// Every rule returns null (or false) after a failure; only the first failure is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sql/arena.h"
#include "sql/ast.h"
#include "sql/parse_error.h"
#include "sql/parser.h"
#include "sql/token.h"

namespace quorvel::sql {

// Binding strength of operators, weakest first, as in SQLite's grammar.
enum Precedence : int {
  // Values rise from 1. Precedence 0 is reserved for "not an operator" by binary_operator and
  // infix_precedence. parse_infix parses right operands at precedence + 1, so the ordering of
  // these values decides both nesting and associativity.
  kPrecedenceOr = 1,
  kPrecedenceAnd,
  // The operand of prefix NOT and the low bound of BETWEEN are parsed at this level, so AND and OR
  // end them.
  kPrecedenceNot,
  kPrecedenceEquality,    // = <> IS IN LIKE BETWEEN ISNULL NOTNULL
  // The right sides of IS, LIKE and ESCAPE, and the high bound of BETWEEN, are parsed at this
  // level.
  kPrecedenceComparison,  // < <= > >=
  kPrecedenceEscape,
  kPrecedenceBitwise,     // & | << >>
  kPrecedenceAdditive,
  kPrecedenceMultiplicative,
  kPrecedenceConcat,      // || -> ->>
  // COLLATE binds tighter than ||, so a || b COLLATE c collates only b.
  kPrecedenceCollate,
  // Tightest level. The operand of -, + and ~ is parsed here, so -a COLLATE x becomes (-a) COLLATE
  // x.
  kPrecedenceUnary,       // - + ~
};

// One instance serves one parse. Rules advance position_ through tokens_ and build nodes in
// arena_.
class Parser {
 public:
  Parser(std::string_view sql, std::span<const Token> tokens, Arena& arena) noexcept
      : sql_(sql), tokens_(tokens), arena_(arena) {}

  ParseOutcome parse();

 private:
  // Opens one level of nesting for the lifetime of a rule; fails past the limit.
  class DepthGuard {
   public:
    explicit DepthGuard(Parser& parser) noexcept;
    // Decrements depth_ whether or not the level was entered.
    ~DepthGuard() { --parser_.depth_; }
    // Copying is disabled because each copy's destructor would decrement depth_ again.
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool entered() const noexcept { return entered_; }

   private:
    Parser& parser_;
    bool entered_;
  };

  // ----- token cursor (parser.cpp)
  const Token& current() const noexcept { return tokens_[position_]; }
  const Token& peek(std::size_t ahead) const noexcept;
  // Requires at least one advance so that position_ is above 0.
  const Token& previous() const noexcept { return tokens_[position_ - 1]; }
  const Token& advance() noexcept;
  bool at(TokenKind kind) const noexcept { return current().kind == kind; }
  bool at_keyword(Keyword keyword) const noexcept { return is_keyword(current(), keyword); }
  bool at_word(std::string_view upper) const noexcept { return is_word(current(), upper); }
  bool accept(TokenKind kind) noexcept;
  bool accept_keyword(Keyword keyword) noexcept;
  bool accept_word(std::string_view upper) noexcept;
  bool expect(TokenKind kind, const char* what);
  bool expect_keyword(Keyword keyword);
  bool expect_word(std::string_view upper);

  // The kind is checked first, so a non-keyword token never matches, whatever its keyword field
  // holds.
  static bool is_keyword(const Token& token, Keyword keyword) noexcept {
    return token.kind == TokenKind::Keyword && token.keyword == keyword;
  }
  bool is_word(const Token& token, std::string_view upper) const noexcept;
  // Name classes of SQLite's grammar: id (ID, INDEXED), ids (ID, STRING), nm (id, STRING,
  // join keywords), idj (id, join keywords); fallback keywords count as ID.
  static bool is_id(const Token& token) noexcept;
  static bool is_ids(const Token& token) noexcept;
  static bool is_nm(const Token& token) noexcept;
  static bool is_idj(const Token& token) noexcept;
  static bool starts_query(const Token& token) noexcept;

  // ----- failures (parser.cpp)
  std::nullptr_t fail(const char* expected);
  std::nullptr_t fail_at(const Token& token, const char* detail);
  void fail_recursion();
  bool failed() const noexcept { return error_.has_value(); }

  // ----- names (parser.cpp)
  Identifier make_identifier(const Token& token);
  std::string_view unquote(std::string_view source, char delimiter);
  // One overload starts the span at a token, such as a prefix operator or a function name; the
  // other at an existing node's span, such as an infix node's left operand.
  SourceSpan span_from(const Token& first) const noexcept;
  SourceSpan span_from(const SourceSpan& first) const noexcept;
  bool parse_nm(Identifier& out);
  bool parse_ids(Identifier& out);
  bool parse_object_name(ObjectName& out);
  bool parse_name_list(std::span<const Identifier>& out);          // ( nm, ... )
  bool parse_indexed_name_list(std::span<const Identifier>& out);  // ( nm [COLLATE x] [ASC|DESC], ... )
  ConflictAction parse_conflict_action();                          // after OR / ON CONFLICT

  // ----- statements (parser.cpp)
  const Statement* parse_statement(bool allow_explain);
  const Statement* parse_dml_statement(const WithClause* with, const Token& first);
  const Statement* parse_begin(const Token& first);
  const Statement* parse_start_transaction(const Token& first);
  const Statement* parse_commit(const Token& first);
  const Statement* parse_rollback(const Token& first);
  TransactionKeyword parse_transaction_keyword();
  bool parse_transaction_modes();
  bool parse_chain(bool& has_chain);
  const Statement* parse_savepoint(const Token& first);
  const Statement* parse_release(const Token& first);
  const Statement* parse_pragma(const Token& first);
  const Statement* parse_vacuum(const Token& first);
  const Statement* parse_attach(const Token& first);
  const Statement* parse_detach(const Token& first);
  const Statement* parse_analyze_or_reindex(const Token& first, bool analyze);
  const Statement* parse_truncate(const Token& first);
  const Statement* parse_merge(const Token& first);

  // ----- schema statements (parser_schema.cpp)
  const Statement* parse_create(const Token& first);
  const Statement* parse_create_table(const Token& first, bool temporary);
  const Statement* parse_create_index(const Token& first, bool unique);
  const Statement* parse_create_view(const Token& first, bool temporary);
  const Statement* parse_create_trigger(const Token& first, bool temporary);
  const Statement* parse_create_virtual_table(const Token& first);
  const Statement* parse_drop(const Token& first);
  const Statement* parse_alter_table(const Token& first);
  bool parse_if_not_exists();
  const ColumnDef* parse_column_def();
  const TypeName* parse_type_name(bool in_column_definition);
  bool parse_column_options(ArenaVector<ColumnOption>& options);
  bool parse_on_conflict(ArenaVector<ColumnOption>& options);
  const Expr* parse_default_value();
  const ForeignKeyClause* parse_foreign_key_clause();
  bool parse_table_constraint(TableConstraint& out);
  bool at_table_constraint() const noexcept;
  bool parse_table_options(CreateTableStatement& table);

  // ----- queries and data changes (parser_query.cpp)
  const Select* parse_select(const WithClause* with);
  const SelectCore* parse_select_core();
  const WithClause* parse_with();
  bool parse_result_columns(std::span<const ResultColumn>& out);
  bool parse_result_column(ResultColumn& out);
  bool at_alias() const noexcept;
  const FromClause* parse_from_clause();
  bool parse_table_factor(TableFactor& out, bool allow_join_constraint);
  bool at_join_operator() const noexcept;
  bool parse_join_operator(JoinOperator& out);
  bool parse_qualified_table(TableFactor& out);
  bool parse_ordering_terms(std::span<const OrderingTerm>& out);
  bool parse_order_by(std::span<const OrderingTerm>& out);  // [ORDER BY terms]
  bool parse_limit(const Limit*& out);                        // [LIMIT ...] or OFFSET alone
  bool parse_assignments(std::span<const Assignment>& out);
  bool parse_returning(bool& has_returning, std::span<const ResultColumn>& out);
  const Statement* parse_insert(const WithClause* with, const Token& first);
  const Statement* parse_update(const WithClause* with, const Token& first);
  const Statement* parse_delete(const WithClause* with, const Token& first);

  // ----- expressions (parser_expression.cpp)
  const Expr* parse_expr(int min_precedence = kPrecedenceOr);
  const Expr* parse_prefix();
  const Expr* parse_primary();
  int infix_precedence() const noexcept;
  const Expr* parse_infix(const Expr* left);
  const Expr* parse_between_low();
  const Expr* parse_in(const Expr* left, bool negated);
  const Expr* parse_name_expression();
  const Expr* parse_function_call(const Identifier& name, const Token& first);
  const Expr* parse_case(const Token& first);
  const Expr* parse_cast(const Token& first);
  const Expr* parse_raise(const Token& first);
  const Expr* make_literal(const Token& token);
  bool parse_expr_list(ExprList& out, bool allow_empty);  // up to the closing ')', not consumed
  const WindowSpec* parse_window_spec();                   // ( ... )
  bool parse_frame_bound(FrameBound& out, bool is_start);

  template <typename T>
  T* make(const SourceSpan& span) {
    T* node = arena_.make<T>();
    if constexpr (requires { T::kKind; }) node->kind = T::kKind;
    if constexpr (requires { T::kType; }) node->type = T::kType;
    node->span = span;
    return node;
  }

  // Text views in the nodes point into this string.
  std::string_view sql_;
  std::span<const Token> tokens_;
  Arena& arena_;
  // Index of the current token. current() does no bounds check and relies on the End token at the
  // end of tokens_.
  std::size_t position_ = 0;
  // Number of open nesting levels, kept by DepthGuard and compared against kParserRecursionLimit.
  std::uint32_t depth_ = 0;
  // Holds the first failure once one is recorded; failed() reports whether it is set.
  std::optional<ParseError> error_;
};

}  // namespace quorvel::sql
