// Schema rules of the parser: CREATE TABLE / INDEX / VIEW / TRIGGER / VIRTUAL TABLE,
// column definitions and constraints, DROP and ALTER TABLE.
#include "sql/parser_impl.h"

namespace quorvel::sql {

namespace {

// Parse rules for schema statements. parse_create looks at the words after CREATE and hands off to
// the table, index, view, trigger or virtual-table rule; DROP and ALTER TABLE have their own entry
// points. CREATE TABLE reads column definitions through parse_column_def, which uses
// parse_type_name and parse_column_options, and then table constraints. Both column and table
// constraints share parse_foreign_key_clause and use parse_conflict_action for ON CONFLICT. Rules
// that accept IF NOT EXISTS call parse_if_not_exists and then check failed(), because a false
// result also covers a malformed IF clause. Nodes live in the parser's arena, and each rule
// returns nullptr or false at its first error.
bool is_term_token(const Token& token) noexcept {
  // Accepts tokens that can stand alone as a DEFAULT value: numbers, strings, blobs, NULL and the
  // three current date or time keywords. parse_default_value uses it for a bare value and for the
  // operand after a sign.
  switch (token.kind) {
    case TokenKind::Integer:
    case TokenKind::Float:
    case TokenKind::String:
    case TokenKind::Blob:
      return true;
    case TokenKind::Keyword:
      return token.keyword == Keyword::Null || token.keyword == Keyword::CurrentDate ||
             token.keyword == Keyword::CurrentTime || token.keyword == Keyword::CurrentTimestamp;
    default:
      return false;
  }
}

}  // namespace

// Returns true only when IF NOT EXISTS was read in full. It returns false both when IF is absent
// and when IF is not followed by NOT EXISTS; callers tell the two apart with failed().
bool Parser::parse_if_not_exists() {
  if (!accept_keyword(Keyword::If)) return false;
  return expect_keyword(Keyword::Not) && expect_keyword(Keyword::Exists);
}

// The first token is passed on so that each statement's span starts at CREATE.
const Statement* Parser::parse_create(const Token& first) {
  advance();  // CREATE
  // UNIQUE is allowed only in front of INDEX.
  if (accept_keyword(Keyword::Unique)) {
    if (!expect_keyword(Keyword::Index)) return nullptr;
    return parse_create_index(first, true);
  }
  if (accept_keyword(Keyword::Index)) return parse_create_index(first, false);
  if (accept_keyword(Keyword::Virtual)) {
    if (!expect_keyword(Keyword::Table)) return nullptr;
    return parse_create_virtual_table(first);
  }
  // TEMP or TEMPORARY is read only after the INDEX and VIRTUAL branches. So "CREATE TEMP INDEX"
  // reaches the final failure, whereas TABLE, VIEW and TRIGGER receive the flag.
  const bool temporary = accept_keyword(Keyword::Temp) || accept_keyword(Keyword::Temporary);
  if (accept_keyword(Keyword::Table)) return parse_create_table(first, temporary);
  if (accept_keyword(Keyword::View)) return parse_create_view(first, temporary);
  if (accept_keyword(Keyword::Trigger)) return parse_create_trigger(first, temporary);
  return fail("TABLE, INDEX, VIEW, TRIGGER or VIRTUAL TABLE");
}

const Statement* Parser::parse_create_table(const Token& first, bool temporary) {
  auto* table = make<CreateTableStatement>(first.span());
  table->temporary = temporary;
  table->if_not_exists = parse_if_not_exists();
  if (failed() || !parse_object_name(table->name)) return nullptr;
  // "CREATE TABLE t AS query" has no column list, no constraints and no table options.
  if (accept_keyword(Keyword::As)) {
    table->as_query = parse_select(nullptr);
    if (!table->as_query) return nullptr;
    table->span = span_from(first);
    return table;
  }
  if (!expect(TokenKind::LeftParen, "\"(\"")) return nullptr;
  ArenaVector<ColumnDef> columns(arena_);
  ArenaVector<TableConstraint> constraints(arena_);
  // The loop stops when no comma follows, or when the token after a comma starts a table
  // constraint. In the second case previous() is that comma.
  do {
    const ColumnDef* column = parse_column_def();
    if (!column) return nullptr;
    columns.push_back(*column);
  } while (accept(TokenKind::Comma) && !at_table_constraint());
  // Table constraints follow the columns; SQLite lets them go without separating commas.
  if (previous().kind == TokenKind::Comma) {
    do {
      TableConstraint constraint{};
      if (!parse_table_constraint(constraint)) return nullptr;
      constraints.push_back(constraint);
      accept(TokenKind::Comma);
    } while (at_table_constraint());
    if (previous().kind == TokenKind::Comma) return fail("a table constraint");
  }
  if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
  table->columns = columns.items();
  table->constraints = constraints.items();
  // Table options come only after the closing parenthesis.
  if (!parse_table_options(*table)) return nullptr;
  table->span = span_from(first);
  return table;
}

// WITHOUT ROWID and STRICT, separated by commas.
bool Parser::parse_table_options(CreateTableStatement& table) {
  // Options are read only when a name or WITHOUT follows. Otherwise the table simply has none.
  if (!is_nm(current()) && !at_keyword(Keyword::Without)) return true;
  do {
    if (accept_keyword(Keyword::Without)) {
      // ROWID and STRICT are matched as words through accept_word, not as keywords.
      if (!accept_word("ROWID")) {
        fail("ROWID");
        return false;
      }
      table.without_rowid = true;
    } else if (accept_word("STRICT")) {
      table.strict = true;
    } else {
      fail("WITHOUT ROWID or STRICT");
      return false;
    }
  } while (accept(TokenKind::Comma));
  return true;
}

// CONSTRAINT counts as a start because a named table constraint begins with it. The other starts
// are PRIMARY, UNIQUE, CHECK and FOREIGN.
bool Parser::at_table_constraint() const noexcept {
  return at_keyword(Keyword::Constraint) || at_keyword(Keyword::Primary) || at_keyword(Keyword::Unique) ||
         at_keyword(Keyword::Check) || at_keyword(Keyword::Foreign);
}

// Reads name [type] [options]. Both the type and the options may be absent, as in "c" alone.
const ColumnDef* Parser::parse_column_def() {
  const Token& first = current();
  auto* column = arena_.make<ColumnDef>();
  if (!parse_nm(column->name)) return nullptr;
  // A type is read only when an identifier-like token follows that is not GENERATED. For "c
  // GENERATED ALWAYS AS (...)", the GENERATED token is left for the options.
  if (is_ids(current()) && !at_keyword(Keyword::Generated)) {
    column->type = parse_type_name(true);
    if (!column->type) return nullptr;
  }
  ArenaVector<ColumnOption> options(arena_);
  if (!parse_column_options(options)) return nullptr;
  column->options = options.items();
  column->span = span_from(first);
  return column;
}

// Words, then optionally (n) or (n, m) with signed numbers. In a column definition the
// word GENERATED starts a constraint instead.
const TypeName* Parser::parse_type_name(bool in_column_definition) {
  const Token& first = current();
  auto* type = arena_.make<TypeName>();
  // The span is first made empty at the first token's start, so a type with no words still has a
  // position.
  type->span = first.span();
  type->span.end_offset = first.offset;
  type->span.end = first.start;
  ArenaVector<Identifier> words(arena_);
  while (is_ids(current()) && !(in_column_definition && at_keyword(Keyword::Generated))) {
    words.push_back(make_identifier(advance()));
  }
  // No words is not an error. The returned type has no words and an empty span.
  if (words.empty()) return type;
  type->words = words.items();
  if (accept(TokenKind::LeftParen)) {
    ArenaVector<std::string_view> arguments(arena_);
    // A sign is optional, and each argument keeps its source text. For "DECIMAL(10, -2)" the words
    // are [DECIMAL] and the arguments are "10" and "-2".
    do {
      const Token& start = current();
      if (!accept(TokenKind::Plus)) accept(TokenKind::Minus);
      if (!accept(TokenKind::Integer) && !accept(TokenKind::Float)) return fail("a number");
      const SourceSpan span = span_from(start);
      arguments.push_back(sql_.substr(span.begin_offset, span.end_offset - span.begin_offset));
    } while (arguments.size() < 2 && accept(TokenKind::Comma));
    if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
    type->arguments = arguments.items();
  }
  type->span = span_from(first);
  return type;
}

// Any ON CONFLICT clause is stored as a separate OnConflict option placed right after the
// constraint it qualifies. The call returns true when the clause is absent.
bool Parser::parse_on_conflict(ArenaVector<ColumnOption>& options) {
  if (!(at_keyword(Keyword::On) && is_keyword(peek(1), Keyword::Conflict))) return true;
  const Token& first = advance();
  advance();
  ColumnOption option{};
  option.kind = ColumnOptionKind::OnConflict;
  option.conflict = parse_conflict_action();
  if (failed()) return false;
  option.span = span_from(first);
  options.push_back(option);
  return true;
}

// Each pass reads an optional CONSTRAINT name and then at most one constraint. The loop returns
// true at the first token that starts no option.
bool Parser::parse_column_options(ArenaVector<ColumnOption>& options) {
  while (true) {
    const Token& first = current();
    ColumnOption option{};
    if (accept_keyword(Keyword::Constraint)) {
      option.named = true;
      if (!parse_nm(option.name)) return false;
    }
    const Token& head = current();
    // These flags mark the constraints after which ON CONFLICT or AUTOINCREMENT may follow. The
    // follow-up options are appended after the main option.
    bool conflict_clause = false;
    bool autoincrement = false;
    if (accept_keyword(Keyword::Null)) {
      option.kind = ColumnOptionKind::Null;
      conflict_clause = true;
    } else if (at_keyword(Keyword::Not) && is_keyword(peek(1), Keyword::Null)) {
      advance();
      advance();
      option.kind = ColumnOptionKind::NotNull;
      conflict_clause = true;
    } else if (at_keyword(Keyword::Deferrable) || (at_keyword(Keyword::Not) && is_keyword(peek(1), Keyword::Deferrable))) {
      option.kind = ColumnOptionKind::Deferrable;
      accept_keyword(Keyword::Not);
      advance();
      if (accept_keyword(Keyword::Initially)) {
        if (!accept_keyword(Keyword::Deferred) && !accept_keyword(Keyword::Immediate)) {
          fail("DEFERRED or IMMEDIATE");
          return false;
        }
      }
    } else if (accept_keyword(Keyword::Default)) {
      option.kind = ColumnOptionKind::Default;
      option.expr = parse_default_value();
      if (!option.expr) return false;
    } else if (accept_keyword(Keyword::Primary)) {
      if (!expect_keyword(Keyword::Key)) return false;
      option.kind = ColumnOptionKind::PrimaryKey;
      if (accept_keyword(Keyword::Asc)) {
        option.order = SortOrder::Ascending;
      } else if (accept_keyword(Keyword::Desc)) {
        option.order = SortOrder::Descending;
      }
      conflict_clause = true;
      autoincrement = true;
    } else if (accept_keyword(Keyword::Unique)) {
      option.kind = ColumnOptionKind::Unique;
      conflict_clause = true;
    } else if (accept_keyword(Keyword::Check)) {
      option.kind = ColumnOptionKind::Check;
      if (!expect(TokenKind::LeftParen, "\"(\"")) return false;
      option.expr = parse_expr();
      if (!option.expr || !expect(TokenKind::RightParen, "\")\"")) return false;
    } else if (at_keyword(Keyword::References)) {
      option.kind = ColumnOptionKind::References;
      option.references = parse_foreign_key_clause();
      if (!option.references) return false;
    } else if (accept_keyword(Keyword::Collate)) {
      option.kind = ColumnOptionKind::Collate;
      if (!parse_ids(option.collation)) return false;
    } else if (at_keyword(Keyword::Generated) || at_keyword(Keyword::As)) {
      option.kind = ColumnOptionKind::Generated;
      if (accept_keyword(Keyword::Generated)) {
        if (!expect_keyword(Keyword::Always)) return false;
        option.generated_always = true;
      }
      if (!expect_keyword(Keyword::As) || !expect(TokenKind::LeftParen, "\"(\"")) return false;
      option.expr = parse_expr();
      if (!option.expr || !expect(TokenKind::RightParen, "\")\"")) return false;
      // STORED or VIRTUAL is optional. Any other identifier-like token at this point, apart from
      // GENERATED, is an error.
      if (is_id(current()) && !at_keyword(Keyword::Generated)) {
        if (accept_word("STORED")) {
          option.storage = GeneratedStorage::Stored;
        } else if (accept_keyword(Keyword::Virtual)) {
          option.storage = GeneratedStorage::Virtual;
        } else {
          fail("STORED or VIRTUAL");
          return false;
        }
      }
    } else if (option.named) {
      option.kind = ColumnOptionKind::ConstraintName;
    } else {
      return true;
    }
    // A named option's span starts at CONSTRAINT; an unnamed option's span starts at its own
    // keyword.
    option.span = span_from(option.named ? first : head);
    options.push_back(option);
    if (conflict_clause && !parse_on_conflict(options)) return false;
    // "PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT" gives three options in a row:
    // PrimaryKey, OnConflict and Autoincrement.
    if (autoincrement && at_keyword(Keyword::Autoincrement)) {
      ColumnOption increment{};
      increment.kind = ColumnOptionKind::Autoincrement;
      increment.span = advance().span();
      options.push_back(increment);
    }
  }
}

// DEFAULT's value: a literal, a signed literal, (expr), or a bare name.
const Expr* Parser::parse_default_value() {
  // Builds the expression for a DEFAULT value: a literal, a signed literal, a parenthesized
  // expression, TRUE or FALSE, or a bare name.
  const Token& first = current();
  // A leading "(" is handed to parse_primary, which reads the parenthesized expression.
  if (at(TokenKind::LeftParen)) return parse_primary();
  const auto term = [&]() -> const Expr* {
    const Token& token = current();
    if (!is_term_token(token)) return fail("a literal");
    // Date and time keywords become CurrentTimeExpr nodes. NULL, numbers, strings and blobs go
    // through make_literal.
    if (token.kind == TokenKind::Keyword && token.keyword != Keyword::Null) {
      advance();
      auto* node = make<CurrentTimeExpr>(token.span());
      node->keyword = token.keyword;
      return node;
    }
    return make_literal(advance());
  };
  // "-1" becomes a Minus UnaryExpr around the literal 1. The sign accepts only a literal or a date
  // or time keyword after it.
  if (at(TokenKind::Plus) || at(TokenKind::Minus)) {
    advance();
    auto* node = make<UnaryExpr>(first.span());
    node->op = first.kind == TokenKind::Plus ? UnaryOperator::Plus : UnaryOperator::Minus;
    node->operand = term();
    if (!node->operand) return nullptr;
    node->span = span_from(first);
    return node;
  }
  if (is_term_token(first)) return term();
  if (!is_id(first)) return fail("a default value");
  advance();
  // An identifier spelled TRUE or FALSE becomes a boolean literal. Any other identifier is kept as
  // a name.
  if (is_word(first, "TRUE") || is_word(first, "FALSE")) {
    auto* node = make<LiteralExpr>(first.span());
    node->literal = LiteralKind::Boolean;
    node->value = first.text(sql_);
    node->boolean_value = is_word(first, "TRUE");
    return node;
  }
  auto* node = make<IdentifierExpr>(first.span());
  node->name = make_identifier(first);
  return node;
}

// REFERENCES table [(columns)] [ON DELETE|UPDATE action | MATCH name]... [[NOT] DEFERRABLE ...]
const ForeignKeyClause* Parser::parse_foreign_key_clause() {
  // Reads the table and optional columns, then any mix of MATCH and ON DELETE, ON UPDATE or ON
  // INSERT actions in any order, then an optional deferrable clause. A repeated action overwrites
  // the earlier value.
  if (!expect_keyword(Keyword::References)) return nullptr;
  auto* clause = arena_.make<ForeignKeyClause>();
  if (!parse_nm(clause->table)) return nullptr;
  if (at(TokenKind::LeftParen) && !parse_indexed_name_list(clause->columns)) return nullptr;
  while (true) {
    if (accept_keyword(Keyword::Match)) {
      clause->has_match = true;
      if (!parse_nm(clause->match)) return nullptr;
      continue;
    }
    // ON CONFLICT does not belong to this clause, so the loop stops there and leaves both tokens
    // in place.
    if (!at_keyword(Keyword::On) || is_keyword(peek(1), Keyword::Conflict)) break;
    advance();
    ForeignKeyAction* target = nullptr;
    // ON INSERT actions are parsed into this local variable, so they are checked for form without
    // changing the clause.
    ForeignKeyAction ignored = ForeignKeyAction::Unspecified;
    if (accept_keyword(Keyword::Delete)) {
      target = &clause->on_delete;
    } else if (accept_keyword(Keyword::Update)) {
      target = &clause->on_update;
    } else if (accept_keyword(Keyword::Insert)) {
      target = &ignored;  // accepted and ignored by SQLite
    } else {
      return fail("DELETE or UPDATE");
    }
    if (accept_keyword(Keyword::Set)) {
      if (accept_keyword(Keyword::Null)) {
        *target = ForeignKeyAction::SetNull;
      } else if (accept_keyword(Keyword::Default)) {
        *target = ForeignKeyAction::SetDefault;
      } else {
        return fail("NULL or DEFAULT");
      }
    } else if (accept_keyword(Keyword::Cascade)) {
      *target = ForeignKeyAction::Cascade;
    } else if (accept_keyword(Keyword::Restrict)) {
      *target = ForeignKeyAction::Restrict;
    } else if (accept_keyword(Keyword::No)) {
      if (!expect_keyword(Keyword::Action)) return nullptr;
      *target = ForeignKeyAction::NoAction;
    } else {
      return fail("a foreign key action");
    }
  }
  // not_deferrable records whether NOT came first, and the advance then skips DEFERRABLE.
  // INITIALLY must be followed by DEFERRED or IMMEDIATE.
  if (at_keyword(Keyword::Deferrable) || (at_keyword(Keyword::Not) && is_keyword(peek(1), Keyword::Deferrable))) {
    clause->has_deferrable = true;
    clause->not_deferrable = accept_keyword(Keyword::Not);
    advance();
    if (accept_keyword(Keyword::Initially)) {
      if (accept_keyword(Keyword::Deferred)) {
        clause->initially = InitiallyMode::Deferred;
      } else if (accept_keyword(Keyword::Immediate)) {
        clause->initially = InitiallyMode::Immediate;
      } else {
        return fail("DEFERRED or IMMEDIATE");
      }
    }
  }
  return clause;
}

// Fills out with PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY, optionally named. A bare "CONSTRAINT
// name" becomes ConstraintName, and anything else fails.
bool Parser::parse_table_constraint(TableConstraint& out) {
  const Token& first = current();
  if (accept_keyword(Keyword::Constraint)) {
    out.named = true;
    if (!parse_nm(out.name)) return false;
  }
  // Reads an optional ON CONFLICT clause. It reports success through failed(), because
  // parse_conflict_action signals errors only through the parser state.
  const auto parse_conflict = [&] {
    if (at_keyword(Keyword::On) && is_keyword(peek(1), Keyword::Conflict)) {
      advance();
      advance();
      out.conflict = parse_conflict_action();
    }
    return !failed();
  };
  if (accept_keyword(Keyword::Primary) || accept_keyword(Keyword::Unique)) {
    // Both keywords share this branch, and previous() shows which of them was just accepted.
    const bool primary = is_keyword(previous(), Keyword::Primary);
    if (primary && !expect_keyword(Keyword::Key)) return false;
    out.kind = primary ? TableConstraintKind::PrimaryKey : TableConstraintKind::Unique;
    // Key columns are read as ordering terms, so expressions and ASC or DESC are allowed inside
    // the parentheses.
    if (!expect(TokenKind::LeftParen, "\"(\"") || !parse_ordering_terms(out.columns)) return false;
    // AUTOINCREMENT is accepted only for a primary key, after the terms and before the closing
    // parenthesis.
    if (primary) out.autoincrement = accept_keyword(Keyword::Autoincrement);
    if (!expect(TokenKind::RightParen, "\")\"") || !parse_conflict()) return false;
  } else if (accept_keyword(Keyword::Check)) {
    out.kind = TableConstraintKind::Check;
    if (!expect(TokenKind::LeftParen, "\"(\"")) return false;
    out.check = parse_expr();
    if (!out.check || !expect(TokenKind::RightParen, "\")\"") || !parse_conflict()) return false;
  } else if (accept_keyword(Keyword::Foreign)) {
    out.kind = TableConstraintKind::ForeignKey;
    if (!expect_keyword(Keyword::Key) || !parse_indexed_name_list(out.foreign_columns)) return false;
    out.references = parse_foreign_key_clause();
    if (!out.references) return false;
  } else if (out.named) {
    out.kind = TableConstraintKind::ConstraintName;
  } else {
    fail("a table constraint");
    return false;
  }
  out.span = span_from(first);
  return true;
}

// Reads [IF NOT EXISTS] [name] ON table (terms) [WHERE expr]. The table is a single name with no
// schema part.
const Statement* Parser::parse_create_index(const Token& first, bool unique) {
  auto* index = make<CreateIndexStatement>(first.span());
  index->unique = unique;
  index->if_not_exists = parse_if_not_exists();
  if (failed()) return nullptr;
  // CREATE INDEX ON t (...) has no name; SQLite refuses it, the subset check names it.
  if (!at_keyword(Keyword::On)) {
    index->has_name = true;
    if (!parse_object_name(index->name)) return nullptr;
  }
  // The indexed table is read with parse_nm, so it has no schema qualifier.
  if (!expect_keyword(Keyword::On) || !parse_nm(index->table.name) || !expect(TokenKind::LeftParen, "\"(\"") ||
      !parse_ordering_terms(index->columns) || !expect(TokenKind::RightParen, "\")\"")) {
    return nullptr;
  }
  if (accept_keyword(Keyword::Where)) {
    index->where = parse_expr();
    if (!index->where) return nullptr;
  }
  index->span = span_from(first);
  return index;
}

// Reads [IF NOT EXISTS] name [(columns)] AS query. The query is parsed with no WITH passed in, so
// it may start with its own WITH.
const Statement* Parser::parse_create_view(const Token& first, bool temporary) {
  auto* view = make<CreateViewStatement>(first.span());
  view->temporary = temporary;
  view->if_not_exists = parse_if_not_exists();
  if (failed() || !parse_object_name(view->name)) return nullptr;
  if (at(TokenKind::LeftParen) && !parse_indexed_name_list(view->columns)) return nullptr;
  if (!expect_keyword(Keyword::As)) return nullptr;
  view->query = parse_select(nullptr);
  if (!view->query) return nullptr;
  view->span = span_from(first);
  return view;
}

// CREATE TRIGGER name [BEFORE|AFTER|INSTEAD OF] DELETE|INSERT|UPDATE [OF cols] ON table
//   [FOR EACH ROW] [WHEN e] BEGIN statement; ... END
const Statement* Parser::parse_create_trigger(const Token& first, bool temporary) {
  // Fills the trigger node in source order. The timing is optional and keeps its default when not
  // written.
  auto* trigger = make<CreateTriggerStatement>(first.span());
  trigger->temporary = temporary;
  trigger->if_not_exists = parse_if_not_exists();
  if (failed() || !parse_object_name(trigger->name)) return nullptr;
  if (accept_keyword(Keyword::Before)) {
    trigger->timing = TriggerTiming::Before;
  } else if (accept_keyword(Keyword::After)) {
    trigger->timing = TriggerTiming::After;
  } else if (accept_keyword(Keyword::Instead)) {
    if (!expect_keyword(Keyword::Of)) return nullptr;
    trigger->timing = TriggerTiming::InsteadOf;
  }
  if (accept_keyword(Keyword::Delete)) {
    trigger->event = TriggerEvent::Delete;
  } else if (accept_keyword(Keyword::Insert)) {
    trigger->event = TriggerEvent::Insert;
  } else if (accept_keyword(Keyword::Update)) {
    trigger->event = TriggerEvent::Update;
    // UPDATE OF takes plain column names separated by commas. Without OF, update_columns stays
    // empty.
    if (accept_keyword(Keyword::Of)) {
      ArenaVector<Identifier> columns(arena_);
      do {
        Identifier column;
        if (!parse_nm(column)) return nullptr;
        columns.push_back(column);
      } while (accept(TokenKind::Comma));
      trigger->update_columns = columns.items();
    }
  } else {
    return fail("DELETE, INSERT or UPDATE");
  }
  if (!expect_keyword(Keyword::On) || !parse_object_name(trigger->table)) return nullptr;
  if (accept_keyword(Keyword::For)) {
    if (!expect_keyword(Keyword::Each) || !expect_keyword(Keyword::Row)) return nullptr;
    trigger->for_each_row = true;
  }
  if (accept_keyword(Keyword::When)) {
    trigger->when = parse_expr();
    if (!trigger->when) return nullptr;
  }
  if (!expect_keyword(Keyword::Begin)) return nullptr;
  ArenaVector<const Statement*> body(arena_);
  // The body must hold at least one statement. Each statement may have its own WITH, and start is
  // passed on so that the statement's span includes that WITH.
  do {
    const Token& start = current();
    const WithClause* with = nullptr;
    if (at_keyword(Keyword::With)) {
      with = parse_with();
      if (!with) return nullptr;
    }
    const Statement* statement = parse_dml_statement(with, start);
    // Every body statement must end with ";", including the last one before END.
    if (!statement || !expect(TokenKind::Semicolon, "\";\"")) return nullptr;
    body.push_back(statement);
  } while (!at_keyword(Keyword::End));
  advance();  // END
  trigger->body = body.items();
  trigger->span = span_from(first);
  return trigger;
}

// CREATE VIRTUAL TABLE name USING module [(argument, ...)]; each argument is any run of
// tokens with balanced parentheses, kept as its source text.
const Statement* Parser::parse_create_virtual_table(const Token& first) {
  // Reads [IF NOT EXISTS] name USING module, then optional arguments.
  auto* table = make<CreateVirtualTableStatement>(first.span());
  table->if_not_exists = parse_if_not_exists();
  if (failed() || !parse_object_name(table->name) || !expect_keyword(Keyword::Using) ||
      !parse_nm(table->module)) {
    return nullptr;
  }
  if (accept(TokenKind::LeftParen)) {
    ArenaVector<std::string_view> arguments(arena_);
    // For "USING m(a, b(c,d))" the first pass stops at the top-level comma and stores "a". The
    // second pass passes through the inner comma at depth 1 and stores "b(c,d)".
    while (true) {
      const Token& start = current();
      std::size_t depth = 0;
      // Commas and ")" end an argument only at depth 0, which keeps nested parentheses inside a
      // single argument.
      while (!at(TokenKind::End) && !(depth == 0 && (at(TokenKind::Comma) || at(TokenKind::RightParen)))) {
        if (at(TokenKind::LeftParen)) ++depth;
        if (at(TokenKind::RightParen)) --depth;
        advance();
      }
      // Running out of tokens before the closing ")" is an error.
      if (at(TokenKind::End)) return fail("\")\"");
      // When no token was consumed, the argument is an empty string at start's offset. Otherwise
      // it ends right after the last consumed token.
      const std::uint32_t end = &current() == &start ? start.offset : previous().offset + previous().length;
      arguments.push_back(sql_.substr(start.offset, end - start.offset));
      if (accept(TokenKind::RightParen)) break;
      advance();  // ,
    }
    table->arguments = arguments.items();
  }
  table->span = span_from(first);
  return table;
}

// Reads TABLE, INDEX, VIEW or TRIGGER, then an optional IF EXISTS and the object name.
const Statement* Parser::parse_drop(const Token& first) {
  advance();  // DROP
  auto* drop = make<DropStatement>(first.span());
  if (accept_keyword(Keyword::Table)) {
    drop->object = DropObject::Table;
  } else if (accept_keyword(Keyword::Index)) {
    drop->object = DropObject::Index;
  } else if (accept_keyword(Keyword::View)) {
    drop->object = DropObject::View;
  } else if (accept_keyword(Keyword::Trigger)) {
    drop->object = DropObject::Trigger;
  } else {
    return fail("TABLE, INDEX, VIEW or TRIGGER");
  }
  if (accept_keyword(Keyword::If)) {
    if (!expect_keyword(Keyword::Exists)) return nullptr;
    drop->if_exists = true;
  }
  if (!parse_object_name(drop->name)) return nullptr;
  drop->span = span_from(first);
  return drop;
}

// RENAME TO renames the table. RENAME [COLUMN] a TO b, ADD [COLUMN] definition and DROP [COLUMN]
// name work on columns, and the COLUMN keyword is optional in each of these.
const Statement* Parser::parse_alter_table(const Token& first) {
  advance();  // ALTER
  auto* alter = make<AlterTableStatement>(first.span());
  if (!expect_keyword(Keyword::Table) || !parse_object_name(alter->table)) return nullptr;
  // TO right after RENAME selects a table rename. Anything else is read as a column rename.
  if (accept_keyword(Keyword::Rename)) {
    if (accept_keyword(Keyword::To)) {
      alter->action = AlterTableAction::RenameTable;
      if (!parse_nm(alter->new_name)) return nullptr;
    } else {
      alter->action = AlterTableAction::RenameColumn;
      accept_keyword(Keyword::Column);
      if (!parse_nm(alter->column) || !expect_keyword(Keyword::To) || !parse_nm(alter->new_name)) return nullptr;
    }
  } else if (accept_keyword(Keyword::Add)) {
    alter->action = AlterTableAction::AddColumn;
    accept_keyword(Keyword::Column);
    alter->added_column = parse_column_def();
    if (!alter->added_column) return nullptr;
  } else if (accept_keyword(Keyword::Drop)) {
    alter->action = AlterTableAction::DropColumn;
    accept_keyword(Keyword::Column);
    if (!parse_nm(alter->column)) return nullptr;
  } else {
    return fail("RENAME, ADD or DROP");
  }
  alter->span = span_from(first);
  return alter;
}

}  // namespace quorvel::sql
