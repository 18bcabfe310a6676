// Query rules of the parser: SELECT and VALUES, WITH, FROM, ORDER BY, LIMIT, and the
// statements that change rows (INSERT, REPLACE, UPDATE, DELETE).
#include "sql/parser_impl.h"

namespace quorvel::sql {

namespace {

// Recursive-descent rules that turn the token stream into arena-allocated query nodes and
// row-changing statement nodes. parse_select drives queries: it reads an optional WITH, then one
// or more cores joined by compound operators, then ORDER BY and LIMIT. Subqueries re-enter
// parse_select through parse_select_core, parse_from_clause and parse_table_factor. INSERT, UPDATE
// and DELETE get any WITH clause and their first token from the caller, and they reuse the helpers
// for assignments, ORDER BY, LIMIT and RETURNING. Each rule returns nullptr or false at its first
// failure. Lists are gathered in ArenaVector buffers and stored as spans only after every item has
// parsed, and node spans are widened with span_from once a rule finishes.
bool starts_offset_value(const Token& token) noexcept {
  // True for tokens that can begin an OFFSET value: an integer, a float, a bound parameter or a
  // leading sign. at_alias uses it to tell "OFFSET 10" apart from an alias that is spelled offset.
  return token.kind == TokenKind::Integer || token.kind == TokenKind::Float ||
         token.kind == TokenKind::Variable || token.kind == TokenKind::Plus || token.kind == TokenKind::Minus;
}

}  // namespace

// Reads WITH [RECURSIVE] name [(columns)] AS [[NOT] MATERIALIZED] (query), and repeats the part
// after RECURSIVE for each comma-separated table. The clause keeps the token stream positioned
// just after the last closing parenthesis.
const WithClause* Parser::parse_with() {
  advance();  // WITH
  auto* with = arena_.make<WithClause>();
  with->recursive = accept_keyword(Keyword::Recursive);
  ArenaVector<CommonTableExpression> tables(arena_);
  do {
    // Value-initialized, so materialization keeps its default when neither MATERIALIZED form is
    // written.
    CommonTableExpression table{};
    if (!parse_nm(table.name)) return nullptr;
    // The column list is optional and is read only when "(" follows the name directly.
    if (at(TokenKind::LeftParen) && !parse_indexed_name_list(table.columns)) return nullptr;
    if (!expect_keyword(Keyword::As)) return nullptr;
    // NOT here must be followed by MATERIALIZED; a bare NOT is an error and does not fall through
    // to the "(" check.
    if (accept_keyword(Keyword::Not)) {
      if (!expect_keyword(Keyword::Materialized)) return nullptr;
      table.materialization = Materialization::NotMaterialized;
    } else if (accept_keyword(Keyword::Materialized)) {
      table.materialization = Materialization::Materialized;
    }
    if (!expect(TokenKind::LeftParen, "\"(\"")) return nullptr;
    // nullptr lets the table's own query carry a nested WITH of its own.
    table.query = parse_select(nullptr);
    if (!table.query || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
    tables.push_back(table);
  } while (accept(TokenKind::Comma));
  // The list is stored only after the comma loop ends. Any earlier failure returns nullptr, so the
  // caller never receives a half-filled clause.
  with->tables = tables.items();
  return with;
}

// [WITH ...] core [compound-operator core]... [ORDER BY ...] [LIMIT ...]. A WITH clause
// that the statement rule has already read is passed in.
const Select* Parser::parse_select(const WithClause* with) {
  // Subqueries recurse through this rule, and the guard bounds how deep that recursion may go.
  // When the limit is reached, entered() is false and the query is given up with nullptr.
  DepthGuard guard(*this);
  if (!guard.entered()) return nullptr;
  const Token& first = current();
  // A WITH that the caller has already read takes precedence. Only when none was passed is a
  // leading WITH read here.
  if (!with && at_keyword(Keyword::With)) {
    with = parse_with();
    if (!with) return nullptr;
  }
  // The node starts with the first token's span, which is widened at the end once every part has
  // parsed.
  auto* select = make<Select>(first.span());
  select->with = with;
  ArenaVector<const SelectCore*> cores(arena_);
  ArenaVector<CompoundOperator> operators(arena_);
  // The loop keeps operators.size() equal to cores.size() minus one. For example, "SELECT 1 UNION
  // ALL SELECT 2 EXCEPT VALUES (3)" gives three cores and the operators [UnionAll, Except].
  while (true) {
    const SelectCore* core = parse_select_core();
    if (!core) return nullptr;
    cores.push_back(core);
    if (accept_keyword(Keyword::Union)) {
      operators.push_back(accept_keyword(Keyword::All) ? CompoundOperator::UnionAll : CompoundOperator::Union);
    } else if (accept_keyword(Keyword::Intersect)) {
      operators.push_back(CompoundOperator::Intersect);
    } else if (accept_keyword(Keyword::Except)) {
      operators.push_back(CompoundOperator::Except);
    } else {
      break;
    }
  }
  select->cores = cores.items();
  select->operators = operators.items();
  // ORDER BY and LIMIT follow the last core and belong to the whole compound. Each of these
  // helpers returns true when its clause is absent.
  if (!parse_order_by(select->order_by) || !parse_limit(select->limit)) return nullptr;
  select->span = span_from(first);
  return select;
}

// Parses one compound member, either VALUES rows or a SELECT body. The SELECT clauses are tried
// only in the fixed order FROM, WHERE, GROUP BY, HAVING, WINDOW, and a clause written out of that
// order is left unconsumed for the caller.
const SelectCore* Parser::parse_select_core() {
  const Token& first = current();
  auto* core = make<SelectCore>(first.span());
  // "VALUES (1, 2), (3, 4)" produces two rows, each an expression list read between its own
  // parentheses.
  if (accept_keyword(Keyword::Values)) {
    core->kind = SelectCoreKind::Values;
    ArenaVector<ExprList> rows(arena_);
    do {
      ExprList row;
      if (!expect(TokenKind::LeftParen, "\"(\"") || !parse_expr_list(row, false) ||
          !expect(TokenKind::RightParen, "\")\"")) {
        return nullptr;
      }
      rows.push_back(row);
    } while (accept(TokenKind::Comma));
    core->rows = rows.items();
    core->span = span_from(first);
    return core;
  }
  if (!expect_keyword(Keyword::Select)) return nullptr;
  core->kind = SelectCoreKind::Select;
  // DISTINCT and ALL exclude each other here. When neither is written, both flags stay false.
  if (accept_keyword(Keyword::Distinct)) {
    core->distinct = true;
  } else if (accept_keyword(Keyword::All)) {
    core->all = true;
  }
  if (!parse_result_columns(core->columns)) return nullptr;
  if (accept_keyword(Keyword::From)) {
    core->from = parse_from_clause();
    if (!core->from) return nullptr;
  }
  if (accept_keyword(Keyword::Where)) {
    core->where = parse_expr();
    if (!core->where) return nullptr;
  }
  if (accept_keyword(Keyword::Group)) {
    if (!expect_keyword(Keyword::By) || !parse_expr_list(core->group_by, false)) return nullptr;
  }
  if (accept_keyword(Keyword::Having)) {
    core->having = parse_expr();
    if (!core->having) return nullptr;
  }
  // "WINDOW w AS (...), v AS (...)" collects named window specifications. The name and AS are
  // required before each specification.
  if (accept_keyword(Keyword::Window)) {
    ArenaVector<NamedWindow> windows(arena_);
    do {
      NamedWindow window{};
      if (!parse_nm(window.name) || !expect_keyword(Keyword::As)) return nullptr;
      window.spec = parse_window_spec();
      if (!window.spec) return nullptr;
      windows.push_back(window);
    } while (accept(TokenKind::Comma));
    core->windows = windows.items();
  }
  core->span = span_from(first);
  return core;
}

// At least one column is required. The output span is assigned only when every column has parsed.
bool Parser::parse_result_columns(std::span<const ResultColumn>& out) {
  ArenaVector<ResultColumn> columns(arena_);
  do {
    ResultColumn column{};
    if (!parse_result_column(column)) return false;
    columns.push_back(column);
  } while (accept(TokenKind::Comma));
  out = columns.items();
  return true;
}

// A bare alias follows SQLite: a name or string that the grammar cannot take otherwise.
// OFFSET before a number or parameter starts an OFFSET clause instead.
bool Parser::at_alias() const noexcept {
  if (!is_ids(current())) return false;
  // "FROM t OFFSET 5" leaves OFFSET for parse_limit, whereas "FROM t offset" takes offset as the
  // table alias.
  return !(at_keyword(Keyword::Offset) && starts_offset_value(peek(1)));
}

// Fills out as a bare "*", a qualified wildcard, or an expression with an optional alias.
bool Parser::parse_result_column(ResultColumn& out) {
  const Token& first = current();
  if (accept(TokenKind::Star)) {
    out.kind = ResultColumnKind::Wildcard;
    out.span = first.span();
    return true;
  }
  // q.* and the two-part s.t.*, which SQLite refuses but the subset check names.
  if (is_nm(first) && peek(1).kind == TokenKind::Dot) {
    // The check only peeks up to four tokens ahead without consuming anything, so "q.col" and
    // "s.t.col" fall through to ordinary expression parsing.
    std::size_t parts = 0;
    if (peek(2).kind == TokenKind::Star) {
      parts = 1;
    } else if (is_nm(peek(2)) && peek(3).kind == TokenKind::Dot && peek(4).kind == TokenKind::Star) {
      parts = 2;
    }
    // For "s.t.*" the tokens s . t . * are consumed in order: the qualifier becomes [s, t], both
    // dots are skipped, and then the star is skipped.
    if (parts > 0) {
      ArenaVector<Identifier> qualifier(arena_);
      qualifier.push_back(make_identifier(advance()));
      advance();
      if (parts == 2) {
        qualifier.push_back(make_identifier(advance()));
        advance();
      }
      advance();  // *
      out.kind = ResultColumnKind::QualifiedWildcard;
      out.qualifier = qualifier.items();
      out.span = span_from(first);
      return true;
    }
  }
  // alias_uses_as records whether AS was written. Without AS, a name is taken as the alias only
  // when at_alias allows it.
  out.kind = ResultColumnKind::Expression;
  out.expr = parse_expr();
  if (!out.expr) return false;
  if (accept_keyword(Keyword::As)) {
    out.has_alias = true;
    out.alias_uses_as = true;
    if (!parse_nm(out.alias)) return false;
  } else if (at_alias()) {
    out.has_alias = true;
    out.alias = make_identifier(advance());
  }
  out.span = span_from(first);
  return true;
}

// item [, item]..., each item a table factor followed by its joins.
const FromClause* Parser::parse_from_clause() {
  // Nested "(a JOIN b)" factors re-enter this rule through parse_table_factor, so the same depth
  // guard as in parse_select applies here.
  DepthGuard guard(*this);
  if (!guard.entered()) return nullptr;
  auto* from = arena_.make<FromClause>();
  ArenaVector<FromItem> items(arena_);
  do {
    FromItem item{};
    // Join constraints are allowed on every factor. ON or USING therefore attaches to the table
    // factor it follows, not to the Join entry.
    if (!parse_table_factor(item.relation, true)) return nullptr;
    ArenaVector<Join> joins(arena_);
    // Each comma starts a new item, and each item owns the zero or more joins that follow its
    // first factor.
    while (at_join_operator()) {
      Join join{};
      if (!parse_join_operator(join.op) || !parse_table_factor(join.relation, true)) return nullptr;
      joins.push_back(join);
    }
    item.joins = joins.items();
    items.push_back(item);
  } while (accept(TokenKind::Comma));
  from->items = items.items();
  return from;
}

bool Parser::at_join_operator() const noexcept {
  // Any join keyword counts here as well as JOIN itself, so "NATURAL JOIN" and "LEFT JOIN" both
  // start a join.
  return at_keyword(Keyword::Join) || (current().kind == TokenKind::Keyword && is_join_keyword(current().keyword));
}

// JOIN, or one to three join keywords (NATURAL LEFT OUTER ...) and JOIN.
bool Parser::parse_join_operator(JoinOperator& out) {
  // Counts the join keywords in front of JOIN and sets one flag per keyword. For example, "NATURAL
  // LEFT OUTER JOIN" sets natural, left and outer with words equal to 3.
  std::size_t words = 0;
  while (current().kind == TokenKind::Keyword && is_join_keyword(current().keyword)) {
    // A fourth join keyword before JOIN stops parsing with an error.
    if (++words > 3) {
      fail("JOIN");
      return false;
    }
    switch (advance().keyword) {
      case Keyword::Natural: out.natural = true; break;
      case Keyword::Left: out.left = true; break;
      case Keyword::Right: out.right = true; break;
      case Keyword::Full: out.full = true; break;
      case Keyword::Inner: out.inner = true; break;
      case Keyword::Cross: out.cross = true; break;
      // Any join keyword not named in the cases above sets outer.
      default: out.outer = true; break;
    }
  }
  return expect_keyword(Keyword::Join);
}

// A factor is a parenthesized subquery, a parenthesized FROM clause, or a named table with
// optional arguments, followed by an optional alias, an index hint and a join constraint.
bool Parser::parse_table_factor(TableFactor& out, bool allow_join_constraint) {
  const Token& first = current();
  if (accept(TokenKind::LeftParen)) {
    // starts_query separates "(SELECT ...)" from "(a JOIN b)". The latter is parsed as a nested
    // FROM clause that shares this guard chain.
    if (starts_query(current())) {
      out.kind = TableFactorKind::Subquery;
      out.subquery = parse_select(nullptr);
      if (!out.subquery) return false;
    } else {
      out.kind = TableFactorKind::Nested;
      out.nested = parse_from_clause();
      if (!out.nested) return false;
    }
    if (!expect(TokenKind::RightParen, "\")\"")) return false;
  } else {
    out.kind = TableFactorKind::Table;
    if (!parse_object_name(out.name)) return false;
    if (accept(TokenKind::LeftParen)) {
      out.has_arguments = true;
      if (!parse_expr_list(out.arguments, true) || !expect(TokenKind::RightParen, "\")\"")) return false;
    }
  }
  if (accept_keyword(Keyword::As)) {
    out.has_alias = true;
    out.alias_uses_as = true;
    if (!parse_nm(out.alias)) return false;
  } else if (at_alias()) {
    out.has_alias = true;
    out.alias = make_identifier(advance());
  }
  // Index hints are read only for plain named tables. Subqueries, nested clauses and tables with
  // arguments never take INDEXED BY or NOT INDEXED.
  if (out.kind == TableFactorKind::Table && !out.has_arguments) {
    if (accept_keyword(Keyword::Indexed)) {
      if (!expect_keyword(Keyword::By) || !parse_nm(out.index_name)) return false;
      out.index_hint = IndexHint::IndexedBy;
    } else if (at_keyword(Keyword::Not) && is_keyword(peek(1), Keyword::Indexed)) {
      advance();
      advance();
      out.index_hint = IndexHint::NotIndexed;
    }
  }
  if (allow_join_constraint) {
    if (accept_keyword(Keyword::On)) {
      out.on = parse_expr();
      if (!out.on) return false;
    } else if (accept_keyword(Keyword::Using)) {
      out.has_using = true;
      if (!parse_name_list(out.using_columns)) return false;
    }
  }
  out.span = span_from(first);
  return true;
}

// The target of UPDATE and DELETE: [schema.]name [AS alias] [INDEXED BY i | NOT INDEXED].
bool Parser::parse_qualified_table(TableFactor& out) {
  // Unlike parse_table_factor, this target accepts an alias only after AS and takes no arguments
  // and no ON or USING.
  const Token& first = current();
  out.kind = TableFactorKind::Table;
  if (!parse_object_name(out.name)) return false;
  if (accept_keyword(Keyword::As)) {
    out.has_alias = true;
    out.alias_uses_as = true;
    if (!parse_nm(out.alias)) return false;
  }
  if (accept_keyword(Keyword::Indexed)) {
    if (!expect_keyword(Keyword::By) || !parse_nm(out.index_name)) return false;
    out.index_hint = IndexHint::IndexedBy;
  } else if (at_keyword(Keyword::Not) && is_keyword(peek(1), Keyword::Indexed)) {
    advance();
    advance();
    out.index_hint = IndexHint::NotIndexed;
  }
  out.span = span_from(first);
  return true;
}

// Reads expr [ASC|DESC] [NULLS FIRST|LAST] terms separated by commas. ORDER BY, index columns and
// upsert targets all use it. Direction and null order keep their defaults when they are not
// written.
bool Parser::parse_ordering_terms(std::span<const OrderingTerm>& out) {
  ArenaVector<OrderingTerm> terms(arena_);
  do {
    OrderingTerm term{};
    term.expr = parse_expr();
    if (!term.expr) return false;
    if (accept_keyword(Keyword::Asc)) {
      term.order = SortOrder::Ascending;
    } else if (accept_keyword(Keyword::Desc)) {
      term.order = SortOrder::Descending;
    }
    // NULLS must be followed by FIRST or LAST; anything else fails.
    if (accept_keyword(Keyword::Nulls)) {
      if (accept_keyword(Keyword::First)) {
        term.nulls = NullsOrder::First;
      } else if (accept_keyword(Keyword::Last)) {
        term.nulls = NullsOrder::Last;
      } else {
        fail("FIRST or LAST");
        return false;
      }
    }
    terms.push_back(term);
  } while (accept(TokenKind::Comma));
  out = terms.items();
  return true;
}

bool Parser::parse_order_by(std::span<const OrderingTerm>& out) {
  // With no ORDER keyword, out is left untouched and the call succeeds.
  if (!accept_keyword(Keyword::Order)) return true;
  return expect_keyword(Keyword::By) && parse_ordering_terms(out);
}

// Handles "LIMIT ALL", "LIMIT n", "LIMIT n OFFSET m", "LIMIT m, n" and a bare "OFFSET m". out is
// assigned only when one of these is present.
bool Parser::parse_limit(const Limit*& out) {
  if (accept_keyword(Keyword::Limit)) {
    auto* limit = arena_.make<Limit>();
    if (accept_keyword(Keyword::All)) {
      limit->all = true;
    } else {
      const Expr* first = parse_expr();
      if (!first) return false;
      // In the comma form the first value is the offset: "LIMIT 5, 10" stores offset 5 and count
      // 10. This form returns at once, so OFFSET cannot follow it.
      if (accept(TokenKind::Comma)) {
        limit->comma_form = true;
        limit->offset = first;
        limit->count = parse_expr();
        if (!limit->count) return false;
        out = limit;
        return true;
      }
      limit->count = first;
    }
    if (accept_keyword(Keyword::Offset)) {
      limit->offset = parse_expr();
      if (!limit->offset) return false;
    }
    out = limit;
    return true;
  }
  // OFFSET without LIMIT still produces a Limit node, with count left unset.
  if (accept_keyword(Keyword::Offset)) {
    auto* limit = arena_.make<Limit>();
    limit->offset = parse_expr();
    if (!limit->offset) return false;
    out = limit;
  }
  return true;
}

// col = value | (col, ...) = value, separated by commas.
bool Parser::parse_assignments(std::span<const Assignment>& out) {
  // Parses "col = value" and "(a, b) = value" items separated by commas. The columns list always
  // has at least one name.
  ArenaVector<Assignment> assignments(arena_);
  do {
    Assignment assignment{};
    if (at(TokenKind::LeftParen)) {
      assignment.tuple = true;
      if (!parse_name_list(assignment.columns)) return false;
    } else {
      Identifier column;
      if (!parse_nm(column)) return false;
      // The single name is a local variable, so it is copied into the arena to give the assignment
      // a span that outlives this call.
      assignment.columns = arena_.copy(std::span<const Identifier>(&column, 1));
    }
    if (!expect(TokenKind::Equal, "\"=\"")) return false;
    assignment.value = parse_expr();
    if (!assignment.value) return false;
    assignments.push_back(assignment);
  } while (accept(TokenKind::Comma));
  out = assignments.items();
  return true;
}

// has_returning is set as soon as RETURNING is seen, before its columns are parsed.
bool Parser::parse_returning(bool& has_returning, std::span<const ResultColumn>& out) {
  if (!accept_keyword(Keyword::Returning)) return true;
  has_returning = true;
  return parse_result_columns(out);
}

// Reads [INSERT [OR action] | REPLACE] INTO table [AS alias] [(columns)], then either DEFAULT
// VALUES or a query with ON CONFLICT clauses, then RETURNING.
const Statement* Parser::parse_insert(const WithClause* with, const Token& first) {
  auto* insert = make<InsertStatement>(first.span());
  insert->with = with;
  // REPLACE is consumed by accept_keyword. Otherwise the current INSERT token is skipped, and an
  // OR conflict action may follow it.
  if (accept_keyword(Keyword::Replace)) {
    insert->replace_form = true;
  } else {
    advance();  // INSERT
    if (accept_keyword(Keyword::Or)) {
      insert->or_action = parse_conflict_action();
      // parse_conflict_action reports errors only through the parser's failure state, so failed()
      // is checked right after it.
      if (failed()) return nullptr;
    }
  }
  if (!expect_keyword(Keyword::Into) || !parse_object_name(insert->table)) return nullptr;
  if (accept_keyword(Keyword::As)) {
    insert->has_alias = true;
    if (!parse_nm(insert->alias)) return nullptr;
  }
  if (at(TokenKind::LeftParen)) {
    insert->has_column_list = true;
    if (!parse_name_list(insert->columns)) return nullptr;
  }
  // DEFAULT VALUES leaves source null and allows no upsert clauses.
  if (accept_keyword(Keyword::Default)) {
    if (!expect_keyword(Keyword::Values)) return nullptr;
  } else {
    insert->source = parse_select(nullptr);
    if (!insert->source) return nullptr;
    ArenaVector<Upsert> upserts(arena_);
    // Several ON CONFLICT clauses may follow the source query. Each one is recognized by two-token
    // lookahead before either token is consumed.
    while (at_keyword(Keyword::On) && is_keyword(peek(1), Keyword::Conflict)) {
      advance();
      advance();
      Upsert upsert{};
      // The conflict target is optional, and its WHERE is read only after a target has been given.
      if (accept(TokenKind::LeftParen)) {
        if (!parse_ordering_terms(upsert.target) || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
        if (accept_keyword(Keyword::Where)) {
          upsert.target_where = parse_expr();
          if (!upsert.target_where) return nullptr;
        }
      }
      if (!expect_keyword(Keyword::Do)) return nullptr;
      if (accept_keyword(Keyword::Nothing)) {
        upsert.do_nothing = true;
      } else {
        if (!expect_keyword(Keyword::Update) || !expect_keyword(Keyword::Set) ||
            !parse_assignments(upsert.assignments)) {
          return nullptr;
        }
        if (accept_keyword(Keyword::Where)) {
          upsert.where = parse_expr();
          if (!upsert.where) return nullptr;
        }
      }
      upserts.push_back(upsert);
    }
    insert->upserts = upserts.items();
  }
  if (!parse_returning(insert->has_returning, insert->returning)) return nullptr;
  insert->span = span_from(first);
  return insert;
}

// Clause order here is SET, FROM, WHERE, RETURNING, ORDER BY, LIMIT. Each optional clause must
// appear in that order.
const Statement* Parser::parse_update(const WithClause* with, const Token& first) {
  advance();  // UPDATE
  auto* update = make<UpdateStatement>(first.span());
  update->with = with;
  if (accept_keyword(Keyword::Or)) {
    update->or_action = parse_conflict_action();
    if (failed()) return nullptr;
  }
  if (!parse_qualified_table(update->table) || !expect_keyword(Keyword::Set) ||
      !parse_assignments(update->assignments)) {
    return nullptr;
  }
  if (accept_keyword(Keyword::From)) {
    update->from = parse_from_clause();
    if (!update->from) return nullptr;
  }
  if (accept_keyword(Keyword::Where)) {
    update->where = parse_expr();
    if (!update->where) return nullptr;
  }
  // RETURNING is tried before ORDER BY and LIMIT, so a RETURNING list written after them is not
  // consumed here.
  if (!parse_returning(update->has_returning, update->returning) || !parse_order_by(update->order_by) ||
      !parse_limit(update->limit)) {
    return nullptr;
  }
  update->span = span_from(first);
  return update;
}

// Requires FROM and a qualified table, then reads an optional WHERE, RETURNING, ORDER BY and
// LIMIT, in that order.
const Statement* Parser::parse_delete(const WithClause* with, const Token& first) {
  advance();  // DELETE
  auto* deletion = make<DeleteStatement>(first.span());
  deletion->with = with;
  if (!expect_keyword(Keyword::From) || !parse_qualified_table(deletion->table)) return nullptr;
  if (accept_keyword(Keyword::Where)) {
    deletion->where = parse_expr();
    if (!deletion->where) return nullptr;
  }
  if (!parse_returning(deletion->has_returning, deletion->returning) || !parse_order_by(deletion->order_by) ||
      !parse_limit(deletion->limit)) {
    return nullptr;
  }
  deletion->span = span_from(first);
  return deletion;
}

}  // namespace quorvel::sql
