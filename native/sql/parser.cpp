// Parser core: token cursor, failures, names, the statement loop and the statements that
// are neither queries nor schema definitions.
#include "sql/parser.h"

#include <algorithm>
#include <string>

#include "common/ascii_case.h"
#include "sql/parser_impl.h"

namespace quorvel::sql {

// Each call builds a fresh Parser over the tokens. The trees and any unquoted names it allocates
// live in the arena. The outcome holds either the statements or the first failure, never both.
ParseOutcome parse_statements(std::string_view sql, std::span<const Token> tokens, Arena& arena) {
  return Parser(sql, tokens, arena).parse();
}

Parser::DepthGuard::DepthGuard(Parser& parser) noexcept : parser_(parser) {
  // Each guard counts one level deeper. Past kParserRecursionLimit it records a RecursionLimit
  // failure, unless an earlier failure exists, and reports itself not entered so the caller can
  // stop descending.
  entered_ = ++parser_.depth_ <= kParserRecursionLimit;
  if (!entered_) parser_.fail_recursion();
}

// ----- token cursor

const Token& Parser::peek(std::size_t ahead) const noexcept {
  // Lookahead past the end clamps to the last token instead of running off the array. tokens_ must
  // hold at least one token, or size() - 1 wraps.
  return tokens_[std::min(position_ + ahead, tokens_.size() - 1)];
}

const Token& Parser::advance() noexcept {
  const Token& token = tokens_[position_];
  // The cursor never steps past an End token, so repeated calls at the end keep returning that
  // same token.
  if (token.kind != TokenKind::End) ++position_;
  return token;
}

bool Parser::accept(TokenKind kind) noexcept {
  if (!at(kind)) return false;
  advance();
  return true;
}

bool Parser::accept_keyword(Keyword keyword) noexcept {
  if (!at_keyword(keyword)) return false;
  advance();
  return true;
}

bool Parser::accept_word(std::string_view upper) noexcept {
  if (!at_word(upper)) return false;
  advance();
  return true;
}

bool Parser::expect(TokenKind kind, const char* what) {
  if (accept(kind)) return true;
  // On a mismatch the token is left unconsumed and the failure names `what` as the expected text.
  fail(what);
  return false;
}

bool Parser::expect_keyword(Keyword keyword) {
  if (accept_keyword(keyword)) return true;
  // The keyword's spelling becomes the expected text; for example, a missing PLAN after EXPLAIN
  // QUERY reports "expected PLAN, found ...". fail copies the text before `what` goes out of
  // scope.
  const std::string what(keyword_text(keyword));
  fail(what.c_str());
  return false;
}

bool Parser::expect_word(std::string_view upper) {
  if (accept_word(upper)) return true;
  const std::string what(upper);
  fail(what.c_str());
  return false;
}

// An unquoted bare word spelled `upper` in any ASCII case: the words other dialects use
// that SQLite does not reserve (WORK, TRAN, START, TRUNCATE ...).
bool Parser::is_word(const Token& token, std::string_view upper) const noexcept {
  return token.kind == TokenKind::Identifier && equals_ascii_nocase(token.text(sql_), upper);
}

bool Parser::is_id(const Token& token) noexcept {
  // Identifier-like tokens are plain or quoted identifiers, fallback keywords, and INDEXED, which
  // lacks the fallback flag but is accepted here.
  if (token.kind == TokenKind::Identifier) return true;
  return token.kind == TokenKind::Keyword &&
         (keyword_falls_back_to_identifier(token.keyword) || token.keyword == Keyword::Indexed);
}

bool Parser::is_ids(const Token& token) noexcept {
  // Unlike is_id, string literals are accepted here and INDEXED is not.
  if (token.kind == TokenKind::Identifier || token.kind == TokenKind::String) return true;
  return token.kind == TokenKind::Keyword && keyword_falls_back_to_identifier(token.keyword);
}

bool Parser::is_nm(const Token& token) noexcept {
  // This is the widest name class: is_id plus string literals plus join keywords, so a table named
  // LEFT or 'x' parses as a name.
  return is_id(token) || token.kind == TokenKind::String ||
         (token.kind == TokenKind::Keyword && is_join_keyword(token.keyword));
}

bool Parser::is_idj(const Token& token) noexcept {
  // Same as is_nm but without string literals.
  return is_id(token) || (token.kind == TokenKind::Keyword && is_join_keyword(token.keyword));
}

bool Parser::starts_query(const Token& token) noexcept {
  return is_keyword(token, Keyword::Select) || is_keyword(token, Keyword::Values) ||
         is_keyword(token, Keyword::With);
}

// ----- failures

std::nullptr_t Parser::fail(const char* expected) {
  // Builds "expected X, found Y" from the current token. For example, fail("a name") at the token
  // FROM gives: expected a name, found "FROM".
  std::string detail = "expected ";
  detail += expected;
  detail += ", found ";
  const Token& token = current();
  if (token.kind == TokenKind::End) {
    detail += "the end of the text";
  } else {
    // Long tokens, such as a large string literal, are cut to 32 bytes followed by "..." so the
    // detail stays short.
    constexpr std::size_t kShown = 32;
    const std::string_view text = token.text(sql_);
    detail += "\"";
    detail += text.substr(0, kShown);
    if (text.size() > kShown) detail += "...";
    detail += "\"";
  }
  return fail_at(token, detail.c_str());
}

std::nullptr_t Parser::fail_at(const Token& token, const char* detail) {
  // Only the first failure is kept, because callers unwinding after it may call fail again with
  // less precise errors. It returns nullptr so statement parsers can return fail(...) directly.
  if (!error_) error_.emplace(ParseErrorKind::Syntax, token.start, detail);
  return nullptr;
}

void Parser::fail_recursion() {
  // Like fail_at, this keeps an earlier failure rather than replacing it.
  if (!error_) {
    error_.emplace(ParseErrorKind::RecursionLimit, current().start,
                   "more than " + std::to_string(kParserRecursionLimit) + " nested levels");
  }
}

// ----- names

std::string_view Parser::unquote(std::string_view source, char delimiter) {
  // source includes both delimiters, so it must be at least two bytes long. Without a doubled
  // delimiter the result is a view into the original text and nothing is copied; for example,
  // 'abc' gives abc.
  const std::string_view inner = source.substr(1, source.size() - 2);
  const char doubled[2] = {delimiter, delimiter};
  if (inner.find(std::string_view(doubled, 2)) == std::string_view::npos) return inner;
  std::string collapsed;
  collapsed.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    collapsed.push_back(inner[i]);
    // For 'it''s' the inner text is it''s: the loop pushes i, t, and the first ', then skips the
    // second ' and pushes s, giving it's.
    if (inner[i] == delimiter) ++i;  // the second of a doubled pair
  }
  // The collapsed text is copied into the arena so the returned view outlives this call.
  return arena_.copy_text(collapsed);
}

Identifier Parser::make_identifier(const Token& token) {
  Identifier id;
  // source and span keep the raw token, and text holds the name after unquoting. Plain identifiers
  // and keywords keep text equal to source and leave quote at the Identifier default.
  id.source = token.text(sql_);
  id.span = token.span();
  id.text = id.source;
  if (token.kind == TokenKind::String) {
    id.quote = QuoteStyle::SingleQuote;
    id.text = unquote(id.source, '\'');
  } else if (token.kind == TokenKind::Identifier) {
    switch (id.source.front()) {
      case '"':
        id.quote = QuoteStyle::DoubleQuote;
        id.text = unquote(id.source, '"');
        break;
      case '`':
        id.quote = QuoteStyle::Backtick;
        id.text = unquote(id.source, '`');
        break;
      case '[':
        id.quote = QuoteStyle::Bracket;
        // Brackets have no escape form, so text is whatever lies between [ and ].
        id.text = id.source.substr(1, id.source.size() - 2);
        break;
      default:
        break;
    }
  }
  return id;
}

SourceSpan Parser::span_from(const Token& first) const noexcept {
  return span_from(first.span());
}

SourceSpan Parser::span_from(const SourceSpan& first) const noexcept {
  SourceSpan span = first;
  // The span grows to the end of the last consumed token. If nothing was consumed since `first`,
  // the previous token starts before it and the span stays as given.
  if (position_ > 0 && previous().offset >= first.begin_offset) {
    span.end_offset = previous().offset + previous().length;
    span.end = previous().end;
  }
  return span;
}

bool Parser::parse_nm(Identifier& out) {
  if (!is_nm(current())) {
    fail("a name");
    return false;
  }
  out = make_identifier(advance());
  return true;
}

bool Parser::parse_ids(Identifier& out) {
  if (!is_ids(current())) {
    fail("a name");
    return false;
  }
  out = make_identifier(advance());
  return true;
}

bool Parser::parse_object_name(ObjectName& out) {
  Identifier first;
  if (!parse_nm(first)) return false;
  // Once a dot is consumed a second name is required: a.b gives schema a and name b, while "a."
  // fails.
  if (accept(TokenKind::Dot)) {
    out.has_schema = true;
    out.schema = first;
    return parse_nm(out.name);
  }
  out.has_schema = false;
  out.name = first;
  return true;
}

bool Parser::parse_name_list(std::span<const Identifier>& out) {
  if (!expect(TokenKind::LeftParen, "\"(\"")) return false;
  ArenaVector<Identifier> names(arena_);
  do {
    Identifier name;
    if (!parse_nm(name)) return false;
    names.push_back(name);
  } while (accept(TokenKind::Comma));
  if (!expect(TokenKind::RightParen, "\")\"")) return false;
  out = names.items();
  return true;
}

bool Parser::parse_indexed_name_list(std::span<const Identifier>& out) {
  if (!expect(TokenKind::LeftParen, "\"(\"")) return false;
  ArenaVector<Identifier> names(arena_);
  do {
    Identifier name;
    if (!parse_nm(name)) return false;
    // COLLATE and ASC/DESC are parsed and dropped, so only the column names reach the result.
    if (accept_keyword(Keyword::Collate)) {
      Identifier collation;
      if (!parse_ids(collation)) return false;
    }
    // At most one of ASC and DESC is taken.
    if (!accept_keyword(Keyword::Asc)) accept_keyword(Keyword::Desc);
    names.push_back(name);
  } while (accept(TokenKind::Comma));
  if (!expect(TokenKind::RightParen, "\")\"")) return false;
  out = names.items();
  return true;
}

ConflictAction Parser::parse_conflict_action() {
  if (accept_keyword(Keyword::Rollback)) return ConflictAction::Rollback;
  if (accept_keyword(Keyword::Abort)) return ConflictAction::Abort;
  if (accept_keyword(Keyword::Fail)) return ConflictAction::Fail;
  if (accept_keyword(Keyword::Ignore)) return ConflictAction::Ignore;
  if (accept_keyword(Keyword::Replace)) return ConflictAction::Replace;
  // None signals the failure, which is also recorded here.
  fail("ROLLBACK, ABORT, FAIL, IGNORE or REPLACE");
  return ConflictAction::None;
}

// ----- statements

ParseOutcome Parser::parse() {
  ArenaVector<const Statement*> statements(arena_);
  while (true) {
    // Empty statements are skipped, so ";;SELECT 1;" yields one statement.
    while (accept(TokenKind::Semicolon)) {
    }
    if (at(TokenKind::End)) break;
    const Statement* statement = parse_statement(true);
    // A null statement means a failure was recorded, which ends the loop.
    if (!statement) break;
    statements.push_back(statement);
    if (at(TokenKind::End)) break;
    // After each statement only ";" or the end may follow; "SELECT 1 SELECT 2" fails at the second
    // SELECT.
    if (!expect(TokenKind::Semicolon, "\";\" or the end of the statement")) break;
  }
  ParseOutcome outcome;
  // A failure discards the statements parsed so far.
  if (error_) {
    outcome.error = std::move(error_);
  } else {
    outcome.statements = statements.items();
  }
  return outcome;
}

// Dispatches on the first token. allow_explain is false for the statement inside EXPLAIN, so
// EXPLAIN EXPLAIN ... fails.
const Statement* Parser::parse_statement(bool allow_explain) {
  const Token& first = current();
  if (first.kind == TokenKind::Keyword) {
    switch (first.keyword) {
      case Keyword::Explain: {
        if (!allow_explain) return fail("a statement");
        advance();
        auto* explain = make<ExplainStatement>(first.span());
        if (accept_keyword(Keyword::Query)) {
          if (!expect_keyword(Keyword::Plan)) return nullptr;
          explain->query_plan = true;
        }
        explain->inner = parse_statement(false);
        if (!explain->inner) return nullptr;
        explain->span = span_from(first);
        return explain;
      }
      case Keyword::With: {
        const WithClause* with = parse_with();
        if (!with) return nullptr;
        // `first` is still the WITH token, so the statement's span starts at WITH.
        return parse_dml_statement(with, first);
      }
      case Keyword::Select:
      case Keyword::Values:
      case Keyword::Insert:
      case Keyword::Replace:
      case Keyword::Update:
      case Keyword::Delete:
        return parse_dml_statement(nullptr, first);
      case Keyword::Create: return parse_create(first);
      case Keyword::Drop: return parse_drop(first);
      case Keyword::Alter: return parse_alter_table(first);
      case Keyword::Begin: return parse_begin(first);
      case Keyword::Commit:
      // END is parsed as COMMIT; parse_commit records which word was written.
      case Keyword::End: return parse_commit(first);
      case Keyword::Rollback: return parse_rollback(first);
      case Keyword::Savepoint: return parse_savepoint(first);
      case Keyword::Release: return parse_release(first);
      case Keyword::Pragma: return parse_pragma(first);
      case Keyword::Vacuum: return parse_vacuum(first);
      case Keyword::Attach: return parse_attach(first);
      case Keyword::Detach: return parse_detach(first);
      case Keyword::Analyze: return parse_analyze_or_reindex(first, true);
      case Keyword::Reindex: return parse_analyze_or_reindex(first, false);
      default: break;
    }
  } else if (first.kind == TokenKind::Identifier) {
    // These words are not in the keyword table, so they arrive as plain identifiers and are
    // matched case-insensitively.
    if (is_word(first, "START")) return parse_start_transaction(first);
    if (is_word(first, "TRUNCATE")) return parse_truncate(first);
    if (is_word(first, "MERGE")) return parse_merge(first);
  }
  return fail("a statement");
}

const Statement* Parser::parse_dml_statement(const WithClause* with, const Token& first) {
  if (at_keyword(Keyword::Select) || at_keyword(Keyword::Values)) {
    auto* statement = make<SelectStatement>(first.span());
    statement->query = parse_select(with);
    if (!statement->query) return nullptr;
    statement->span = span_from(first);
    return statement;
  }
  if (at_keyword(Keyword::Insert) || at_keyword(Keyword::Replace)) return parse_insert(with, first);
  if (at_keyword(Keyword::Update)) return parse_update(with, first);
  if (at_keyword(Keyword::Delete)) return parse_delete(with, first);
  // Reached when WITH is followed by anything other than a DML statement.
  return fail("SELECT, VALUES, INSERT, REPLACE, UPDATE or DELETE");
}

// This keyword is optional: when it is absent, nothing is consumed and None is returned.
TransactionKeyword Parser::parse_transaction_keyword() {
  if (accept_keyword(Keyword::Transaction)) return TransactionKeyword::Transaction;
  if (accept_word("WORK")) return TransactionKeyword::Work;
  if (accept_word("TRAN")) return TransactionKeyword::Tran;
  return TransactionKeyword::None;
}

// ISOLATION LEVEL ..., READ ONLY, READ WRITE, separated by optional commas. A lone
// ISOLATION or READ is left alone: after BEGIN TRANSACTION it is SQLite's transaction name.
bool Parser::parse_transaction_modes() {
  bool any = false;
  while (true) {
    // Both words are checked before either is consumed, so a lone ISOLATION is left unconsumed.
    if (at_word("ISOLATION") && is_word(peek(1), "LEVEL")) {
      advance();
      advance();
      if (accept_word("READ")) {
        if (!accept_word("COMMITTED") && !accept_word("UNCOMMITTED")) {
          fail("COMMITTED or UNCOMMITTED");
          return false;
        }
      } else if (accept_word("REPEATABLE")) {
        if (!expect_word("READ")) return false;
      } else if (!accept_word("SERIALIZABLE") && !accept_word("SNAPSHOT")) {
        fail("an isolation level");
        return false;
      }
    } else if (at_word("READ") && (is_word(peek(1), "ONLY") || is_word(peek(1), "WRITE"))) {
      advance();
      advance();
    } else {
      // A comma is consumed only after a mode, so a dangling one, as in "READ ONLY," followed by
      // anything else, fails here.
      if (any && previous().kind == TokenKind::Comma) {
        fail("a transaction mode");
        return false;
      }
      return true;
    }
    any = true;
    accept(TokenKind::Comma);
  }
}

bool Parser::parse_chain(bool& has_chain) {
  // has_chain is set whether or not NO was written, so the two forms are not told apart.
  if (!accept_keyword(Keyword::And)) return true;
  accept_keyword(Keyword::No);
  if (!expect_word("CHAIN")) return false;
  has_chain = true;
  return true;
}

const Statement* Parser::parse_begin(const Token& first) {
  advance();
  auto* begin = make<BeginStatement>(first.span());
  if (accept_keyword(Keyword::Deferred)) {
    begin->modifier = BeginModifier::Deferred;
  } else if (accept_keyword(Keyword::Immediate)) {
    begin->modifier = BeginModifier::Immediate;
  } else if (accept_keyword(Keyword::Exclusive)) {
    begin->modifier = BeginModifier::Exclusive;
  } else if (accept_word("TRY")) {
    begin->modifier = BeginModifier::Try;
  } else if (accept_word("CATCH")) {
    begin->modifier = BeginModifier::Catch;
  }
  begin->keyword = parse_transaction_keyword();
  const std::size_t before_modes = position_;
  if (!parse_transaction_modes()) return nullptr;
  // has_modes comes from whether the cursor moved; for example, BEGIN TRANSACTION READ ONLY moves
  // it two tokens.
  begin->has_modes = position_ != before_modes;
  // A transaction name is read only after TRANSACTION, WORK or TRAN when no modes were given, and
  // only has_name records it. In BEGIN t1, the name t1 is left for the statement loop, which fails
  // expecting ";".
  if (!begin->has_modes && begin->keyword != TransactionKeyword::None && is_nm(current())) {
    begin->has_name = true;
    advance();
  }
  begin->span = span_from(first);
  return begin;
}

const Statement* Parser::parse_start_transaction(const Token& first) {
  advance();
  // START must be followed by TRANSACTION, and no transaction name is read after it.
  if (!expect_keyword(Keyword::Transaction)) return nullptr;
  auto* begin = make<BeginStatement>(first.span());
  begin->start_transaction = true;
  begin->keyword = TransactionKeyword::Transaction;
  const std::size_t before_modes = position_;
  if (!parse_transaction_modes()) return nullptr;
  begin->has_modes = position_ != before_modes;
  begin->span = span_from(first);
  return begin;
}

const Statement* Parser::parse_commit(const Token& first) {
  advance();
  auto* commit = make<CommitStatement>(first.span());
  // END and COMMIT differ only in this flag.
  commit->end_form = is_keyword(first, Keyword::End);
  commit->keyword = parse_transaction_keyword();
  if (commit->keyword != TransactionKeyword::None && is_nm(current())) {
    commit->has_name = true;
    advance();
  }
  if (!parse_chain(commit->has_chain)) return nullptr;
  commit->span = span_from(first);
  return commit;
}

const Statement* Parser::parse_rollback(const Token& first) {
  advance();
  auto* rollback = make<RollbackStatement>(first.span());
  rollback->keyword = parse_transaction_keyword();
  if (rollback->keyword != TransactionKeyword::None && is_nm(current())) {
    rollback->has_name = true;
    advance();
  }
  if (accept_keyword(Keyword::To)) {
    // The SAVEPOINT word is optional, as in ROLLBACK TO sp.
    accept_keyword(Keyword::Savepoint);
    rollback->has_savepoint = true;
    if (!parse_nm(rollback->savepoint)) return nullptr;
  }
  if (!parse_chain(rollback->has_chain)) return nullptr;
  rollback->span = span_from(first);
  return rollback;
}

const Statement* Parser::parse_savepoint(const Token& first) {
  advance();
  auto* savepoint = make<SavepointStatement>(first.span());
  if (!parse_nm(savepoint->name)) return nullptr;
  savepoint->span = span_from(first);
  return savepoint;
}

const Statement* Parser::parse_release(const Token& first) {
  advance();
  // The SAVEPOINT word is optional here too.
  accept_keyword(Keyword::Savepoint);
  auto* release = make<ReleaseStatement>(first.span());
  if (!parse_nm(release->name)) return nullptr;
  release->span = span_from(first);
  return release;
}

// PRAGMA [schema.]name [= value | (value)]; a value is a signed number, a name, ON,
// DELETE or DEFAULT.
const Statement* Parser::parse_pragma(const Token& first) {
  advance();
  auto* pragma = make<PragmaStatement>(first.span());
  if (!parse_object_name(pragma->name)) return nullptr;
  const bool equals = accept(TokenKind::Equal);
  const bool parenthesized = !equals && accept(TokenKind::LeftParen);
  if (equals || parenthesized) {
    const Token& value_start = current();
    if (accept(TokenKind::Plus) || accept(TokenKind::Minus)) {
      if (!accept(TokenKind::Integer) && !accept(TokenKind::Float)) return fail("a number");
    } else if (at(TokenKind::Integer) || at(TokenKind::Float) || is_nm(current()) ||
               at_keyword(Keyword::On) || at_keyword(Keyword::Delete) || at_keyword(Keyword::Default)) {
      advance();
    } else {
      return fail("a pragma value");
    }
    pragma->has_value = true;
    const SourceSpan value_span = span_from(value_start);
    pragma->value = sql_.substr(value_span.begin_offset, value_span.end_offset - value_span.begin_offset);
    if (parenthesized && !expect(TokenKind::RightParen, "\")\"")) return nullptr;
  }
  pragma->span = span_from(first);
  return pragma;
}

const Statement* Parser::parse_vacuum(const Token& first) {
  advance();
  auto* vacuum = make<VacuumStatement>(first.span());
  // INTO is not a name-class token, so in VACUUM INTO 'f' no schema is taken.
  if (is_nm(current())) {
    vacuum->has_schema = true;
    vacuum->schema = make_identifier(advance());
  }
  if (accept_keyword(Keyword::Into)) {
    vacuum->into = parse_expr();
    if (!vacuum->into) return nullptr;
  }
  vacuum->span = span_from(first);
  return vacuum;
}

const Statement* Parser::parse_attach(const Token& first) {
  advance();
  accept_keyword(Keyword::Database);
  auto* attach = make<AttachStatement>(first.span());
  // The file and schema are full expressions, not names.
  attach->file = parse_expr();
  if (!attach->file || !expect_keyword(Keyword::As)) return nullptr;
  attach->schema = parse_expr();
  if (!attach->schema) return nullptr;
  if (accept_keyword(Keyword::Key)) {
    attach->key = parse_expr();
    if (!attach->key) return nullptr;
  }
  attach->span = span_from(first);
  return attach;
}

const Statement* Parser::parse_detach(const Token& first) {
  advance();
  accept_keyword(Keyword::Database);
  auto* detach = make<DetachStatement>(first.span());
  detach->schema = parse_expr();
  if (!detach->schema) return nullptr;
  detach->span = span_from(first);
  return detach;
}

const Statement* Parser::parse_analyze_or_reindex(const Token& first, bool analyze) {
  advance();
  bool has_target = false;
  ObjectName target;
  // A target is parsed only when a name follows, so ANALYZE alone has none.
  if (is_nm(current())) {
    has_target = true;
    if (!parse_object_name(target)) return nullptr;
  }
  if (analyze) {
    // The node is created after the target is parsed, so its span is final at creation.
    auto* statement = make<AnalyzeStatement>(span_from(first));
    statement->has_target = has_target;
    statement->target = target;
    return statement;
  }
  auto* statement = make<ReindexStatement>(span_from(first));
  statement->has_target = has_target;
  statement->target = target;
  return statement;
}

const Statement* Parser::parse_truncate(const Token& first) {
  advance();
  // The TABLE word is optional.
  accept_keyword(Keyword::Table);
  auto* truncate = make<TruncateStatement>(first.span());
  if (!parse_object_name(truncate->table)) return nullptr;
  truncate->span = span_from(first);
  return truncate;
}

// MERGE INTO target [[AS] alias] USING source ON condition
//   WHEN [NOT] MATCHED [AND condition] THEN UPDATE SET ... | DELETE | INSERT ... | DO NOTHING
const Statement* Parser::parse_merge(const Token& first) {
  advance();
  if (!expect_keyword(Keyword::Into)) return nullptr;
  auto* merge = make<MergeStatement>(first.span());
  if (!parse_object_name(merge->target)) return nullptr;
  if (accept_keyword(Keyword::As)) {
    merge->has_alias = true;
    if (!parse_nm(merge->alias)) return nullptr;
  } else if (is_ids(current())) {
    merge->has_alias = true;
    merge->alias = make_identifier(advance());
  }
  if (!expect_keyword(Keyword::Using)) return nullptr;
  if (!parse_table_factor(merge->source, false)) return nullptr;
  if (!expect_keyword(Keyword::On)) return nullptr;
  merge->on = parse_expr();
  if (!merge->on) return nullptr;
  ArenaVector<MergeClause> clauses(arena_);
  while (accept_keyword(Keyword::When)) {
    MergeClause clause{};
    // A WHEN NOT MATCHED clause sets matched to false.
    clause.matched = !accept_keyword(Keyword::Not);
    if (!expect_word("MATCHED")) return nullptr;
    if (accept_keyword(Keyword::And)) {
      clause.condition = parse_expr();
      if (!clause.condition) return nullptr;
    }
    if (!expect_keyword(Keyword::Then)) return nullptr;
    if (accept_keyword(Keyword::Update)) {
      clause.action = MergeActionKind::Update;
      if (!expect_keyword(Keyword::Set) || !parse_assignments(clause.assignments)) return nullptr;
    } else if (accept_keyword(Keyword::Delete)) {
      clause.action = MergeActionKind::Delete;
    } else if (accept_keyword(Keyword::Insert)) {
      clause.action = MergeActionKind::Insert;
      // The column list is parsed only when "(" follows INSERT.
      if (at(TokenKind::LeftParen) && !parse_name_list(clause.insert_columns)) return nullptr;
      if (!expect_keyword(Keyword::Values) || !expect(TokenKind::LeftParen, "\"(\"") ||
          !parse_expr_list(clause.insert_values, false) || !expect(TokenKind::RightParen, "\")\"")) {
        return nullptr;
      }
    } else if (accept_keyword(Keyword::Do)) {
      clause.action = MergeActionKind::DoNothing;
      if (!expect_keyword(Keyword::Nothing)) return nullptr;
    } else {
      return fail("UPDATE, DELETE, INSERT or DO NOTHING");
    }
    clauses.push_back(clause);
  }
  // At least one WHEN clause is required.
  if (clauses.empty()) return fail("WHEN");
  merge->clauses = clauses.items();
  merge->span = span_from(first);
  return merge;
}

}  // namespace quorvel::sql
