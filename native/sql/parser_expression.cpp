// Expression rules of the parser: precedence climbing over SQLite's operator table.
// Operator chains of one precedence are built in a loop (left-associative); only operands
// that nest (parentheses, prefix operators, right-hand sides, arguments) recurse.
#include "sql/parser_impl.h"

namespace quorvel::sql {

namespace {

// True for the four keyword operators that share the LikeExpr node (LIKE, GLOB, REGEXP, MATCH).
// infix_precedence uses it both for the operator itself and for the word after a NOT.
bool is_like_keyword(const Token& token) noexcept {
  if (token.kind != TokenKind::Keyword) return false;
  return token.keyword == Keyword::Like || token.keyword == Keyword::Glob ||
         token.keyword == Keyword::Regexp || token.keyword == Keyword::Match;
}

// Any keyword other than GLOB, REGEXP or MATCH maps to Like, so callers pass only keywords that
// is_like_keyword accepted.
LikeOperator like_operator(Keyword keyword) noexcept {
  switch (keyword) {
    case Keyword::Glob: return LikeOperator::Glob;
    case Keyword::Regexp: return LikeOperator::Regexp;
    case Keyword::Match: return LikeOperator::Match;
    default: return LikeOperator::Like;
  }
}

// Precedence 0 means the token is not a plain binary operator; op then holds Or only as a
// placeholder and must not be read.
struct BinaryOperatorInfo {
  BinaryOperator op;
  int precedence;
};

// The binary operator spelled by `token`, with its precedence; precedence 0 if none.
BinaryOperatorInfo binary_operator(const Token& token) noexcept {
  switch (token.kind) {
    case TokenKind::Equal: return {BinaryOperator::Equal, kPrecedenceEquality};
    case TokenKind::NotEqual: return {BinaryOperator::NotEqual, kPrecedenceEquality};
    case TokenKind::Less: return {BinaryOperator::Less, kPrecedenceComparison};
    case TokenKind::LessEqual: return {BinaryOperator::LessEqual, kPrecedenceComparison};
    case TokenKind::Greater: return {BinaryOperator::Greater, kPrecedenceComparison};
    case TokenKind::GreaterEqual: return {BinaryOperator::GreaterEqual, kPrecedenceComparison};
    case TokenKind::BitAnd: return {BinaryOperator::BitAnd, kPrecedenceBitwise};
    case TokenKind::BitOr: return {BinaryOperator::BitOr, kPrecedenceBitwise};
    case TokenKind::ShiftLeft: return {BinaryOperator::ShiftLeft, kPrecedenceBitwise};
    case TokenKind::ShiftRight: return {BinaryOperator::ShiftRight, kPrecedenceBitwise};
    case TokenKind::Plus: return {BinaryOperator::Add, kPrecedenceAdditive};
    case TokenKind::Minus: return {BinaryOperator::Subtract, kPrecedenceAdditive};
    case TokenKind::Star: return {BinaryOperator::Multiply, kPrecedenceMultiplicative};
    case TokenKind::Slash: return {BinaryOperator::Divide, kPrecedenceMultiplicative};
    case TokenKind::Percent: return {BinaryOperator::Modulo, kPrecedenceMultiplicative};
    case TokenKind::Concat: return {BinaryOperator::Concat, kPrecedenceConcat};
    case TokenKind::Arrow:
      // "->>" has length 3 and extracts as text; "->" has length 2. Both bind like ||.
      return {token.length == 3 ? BinaryOperator::JsonExtractText : BinaryOperator::JsonExtract, kPrecedenceConcat};
    case TokenKind::Keyword:
      if (token.keyword == Keyword::Or) return {BinaryOperator::Or, kPrecedenceOr};
      if (token.keyword == Keyword::And) return {BinaryOperator::And, kPrecedenceAnd};
      // Keyword operators such as IS, IN, NOT, LIKE and COLLATE get 0 here and are recognised
      // separately by infix_precedence and by parse_infix's keyword branches.
      return {BinaryOperator::Or, 0};
    default:
      return {BinaryOperator::Or, 0};
  }
}

}  // namespace

// Precedence climbing. Each call opens one nesting level, so deep parentheses or prefix chains hit
// the recursion limit, but a long chain like a+b+c+... stays in this loop. Example: for 1 + 2 * 3,
// the right side of + is parsed at Multiplicative, which takes 2 * 3, giving 1 + (2 * 3). For 1 -
// 2 - 3, the inner call stops before the second - because Additive < Additive+1, and this loop
// folds the result into (1 - 2) - 3.
const Expr* Parser::parse_expr(int min_precedence) {
  DepthGuard guard(*this);
  if (!guard.entered()) return nullptr;
  const Expr* left = parse_prefix();
  if (!left) return nullptr;
  while (true) {
    const int precedence = infix_precedence();
    // A token that is not an infix operator (")", ",", THEN, a bare NOT, ...) ends the expression
    // and is left for the caller. An operator weaker than min_precedence is also left for an outer
    // call to fold.
    if (precedence == 0 || precedence < min_precedence) break;
    left = parse_infix(left);
    if (!left) return nullptr;
  }
  return left;
}

// Only looks at tokens and never consumes them; parse_expr calls it before every fold. A value of
// 0 means "stop here".
int Parser::infix_precedence() const noexcept {
  const Token& token = current();
  const BinaryOperatorInfo binary = binary_operator(token);
  if (binary.precedence != 0) return binary.precedence;
  if (token.kind != TokenKind::Keyword) return 0;
  switch (token.keyword) {
    case Keyword::Is:
    case Keyword::In:
    case Keyword::Isnull:
    case Keyword::Notnull:
    case Keyword::Between:
      return kPrecedenceEquality;
    // NOT counts as infix only when followed by IN, BETWEEN, NULL or a LIKE-family keyword.
    // Otherwise it returns 0, so a NOT in that position ends the expression instead of being taken
    // as an operator.
    case Keyword::Not: {
      const Token& next = peek(1);
      if (is_keyword(next, Keyword::In) || is_keyword(next, Keyword::Between) ||
          is_keyword(next, Keyword::Null) || is_like_keyword(next)) {
        return kPrecedenceEquality;
      }
      return 0;
    }
    case Keyword::Collate:
      return kPrecedenceCollate;
    default:
      return is_like_keyword(token) ? kPrecedenceEquality : 0;
  }
}

// Called only after infix_precedence returned nonzero, with the operator as the current token.
// Every node built here starts its span at the left operand.
const Expr* Parser::parse_infix(const Expr* left) {
  const SourceSpan start = left->span;
  const Token& token = current();
  const BinaryOperatorInfo binary = binary_operator(token);
  if (binary.precedence != 0) {
    advance();
    // Parsing the right side at one level tighter keeps operators of the same precedence out of
    // it. That makes each binary chain left-associative, while tighter operators still nest inside
    // the right operand.
    const Expr* right = parse_expr(binary.precedence + 1);
    if (!right) return nullptr;
    auto* node = make<BinaryExpr>(span_from(start));
    node->op = binary.op;
    node->left = left;
    node->right = right;
    return node;
  }
  // NOT has been seen in infix position. The flag carries over to IN, LIKE or BETWEEN; x NOT NULL
  // is finished right here.
  bool negated = false;
  if (is_keyword(token, Keyword::Not)) {
    advance();
    negated = true;
    if (accept_keyword(Keyword::Null)) {
      auto* node = make<NullTestExpr>(span_from(start));
      node->not_null = true;
      node->operand = left;
      return node;
    }
  }
  const Token& op = current();
  // ISNULL and NOTNULL are postfix and take no right operand.
  if (is_keyword(op, Keyword::Isnull) || is_keyword(op, Keyword::Notnull)) {
    advance();
    auto* node = make<NullTestExpr>(span_from(start));
    node->not_null = op.keyword == Keyword::Notnull;
    node->operand = left;
    return node;
  }
  // Accepts IS [NOT] [DISTINCT FROM] expr. The node is made before its right side is parsed and
  // its span is set once the end is known. The right side is parsed at Comparison, so in a IS b =
  // c the = is left to the outer loop: (a IS b) = c.
  if (is_keyword(op, Keyword::Is)) {
    advance();
    auto* node = make<IsExpr>(start);
    node->negated = accept_keyword(Keyword::Not);
    if (accept_keyword(Keyword::Distinct)) {
      if (!expect_keyword(Keyword::From)) return nullptr;
      node->distinct_from = true;
    }
    node->left = left;
    node->right = parse_expr(kPrecedenceComparison);
    if (!node->right) return nullptr;
    node->span = span_from(start);
    return node;
  }
  if (is_keyword(op, Keyword::In)) {
    advance();
    return parse_in(left, negated);
  }
  // The pattern and the optional ESCAPE operand are both parsed at Comparison, so a following = or
  // AND stays outside the LikeExpr.
  if (is_like_keyword(op)) {
    advance();
    auto* node = make<LikeExpr>(start);
    node->op = like_operator(op.keyword);
    node->negated = negated;
    node->operand = left;
    node->pattern = parse_expr(kPrecedenceComparison);
    if (!node->pattern) return nullptr;
    if (accept_keyword(Keyword::Escape)) {
      node->escape = parse_expr(kPrecedenceComparison);
      if (!node->escape) return nullptr;
    }
    node->span = span_from(start);
    return node;
  }
  // The low bound must stop before the AND that separates it from the high bound. The high bound
  // is parsed at Comparison, so a BETWEEN 1 AND 2 AND b yields (a BETWEEN 1 AND 2) AND b.
  if (is_keyword(op, Keyword::Between)) {
    advance();
    auto* node = make<BetweenExpr>(start);
    node->negated = negated;
    node->operand = left;
    node->low = parse_between_low();
    if (!node->low || !expect_keyword(Keyword::And)) return nullptr;
    node->high = parse_expr(kPrecedenceComparison);
    if (!node->high) return nullptr;
    node->span = span_from(start);
    return node;
  }
  if (is_keyword(op, Keyword::Collate)) {
    advance();
    auto* node = make<CollateExpr>(start);
    node->operand = left;
    // The collation name is read with parse_ids.
    if (!parse_ids(node->collation)) return nullptr;
    node->span = span_from(start);
    return node;
  }
  return fail("an operator");
}

// The low bound of BETWEEN ends at the first AND outside an OR operand, as in SQLite's
// grammar: `a BETWEEN b OR c AND d ...` takes `b OR (c AND d ...)` as its low bound.
const Expr* Parser::parse_between_low() {
  // Parsing at Not stops before both AND and OR. Each OR operand is then parsed at And, so it
  // takes in any AND chain that follows. The loop builds a left-associative OR chain.
  const Expr* low = parse_expr(kPrecedenceNot);
  while (low && at_keyword(Keyword::Or)) {
    const SourceSpan start = low->span;
    advance();
    const Expr* right = parse_expr(kPrecedenceAnd);
    if (!right) return nullptr;
    auto* node = make<BinaryExpr>(span_from(start));
    node->op = BinaryOperator::Or;
    node->left = low;
    node->right = right;
    low = node;
  }
  return low;
}

// Decides among three forms. After "(", a query start gives IN (SELECT ...); otherwise it is a
// list, which may be empty because allow_empty is true. Without "(" the right side is a table name
// with optional arguments.
const Expr* Parser::parse_in(const Expr* left, bool negated) {
  const SourceSpan start = left->span;
  if (accept(TokenKind::LeftParen)) {
    if (starts_query(current())) {
      auto* node = make<InSelectExpr>(start);
      node->negated = negated;
      node->operand = left;
      node->query = parse_select(nullptr);
      if (!node->query || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
      node->span = span_from(start);
      return node;
    }
    auto* node = make<InListExpr>(start);
    node->negated = negated;
    node->operand = left;
    if (!parse_expr_list(node->items, true) || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
    node->span = span_from(start);
    return node;
  }
  auto* node = make<InTableExpr>(start);
  node->negated = negated;
  node->operand = left;
  if (!parse_object_name(node->table)) return nullptr;
  // has_arguments tells t() apart from t, since both leave the arguments list empty.
  if (accept(TokenKind::LeftParen)) {
    node->has_arguments = true;
    if (!parse_expr_list(node->arguments, true) || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
  }
  node->span = span_from(start);
  return node;
}

// Prefix -, + and ~ parse their operand at Unary, so -a * b is (-a) * b. NOT parses at Not, so NOT
// a = b is NOT (a = b) while NOT a AND b is (NOT a) AND b. Repeated prefixes each go through
// parse_expr and so count toward the depth limit.
const Expr* Parser::parse_prefix() {
  const Token& token = current();
  UnaryOperator op;
  int operand_precedence = kPrecedenceUnary;
  switch (token.kind) {
    case TokenKind::Minus: op = UnaryOperator::Minus; break;
    case TokenKind::Plus: op = UnaryOperator::Plus; break;
    case TokenKind::BitNot: op = UnaryOperator::BitNot; break;
    case TokenKind::Keyword:
      if (token.keyword != Keyword::Not) return parse_primary();
      op = UnaryOperator::Not;
      operand_precedence = kPrecedenceNot;
      break;
    default:
      return parse_primary();
  }
  advance();
  // The span starts at the operator token and is widened to cover the operand once it has been
  // parsed.
  auto* node = make<UnaryExpr>(token.span());
  node->op = op;
  node->operand = parse_expr(operand_precedence);
  if (!node->operand) return nullptr;
  node->span = span_from(token);
  return node;
}

// Integer and float literals keep their source text. Strings are unquoted. The default case covers
// the NULL keyword, which parse_primary also sends here.
const Expr* Parser::make_literal(const Token& token) {
  auto* node = make<LiteralExpr>(token.span());
  const std::string_view text = token.text(sql_);
  node->value = text;
  switch (token.kind) {
    case TokenKind::Integer: node->literal = LiteralKind::Integer; break;
    case TokenKind::Float: node->literal = LiteralKind::Float; break;
    case TokenKind::String:
      node->literal = LiteralKind::String;
      node->value = unquote(text, '\'');
      break;
    case TokenKind::Blob:
      node->literal = LiteralKind::Blob;
      // Drops the two-character prefix and the closing quote: x'0A' (size 5) becomes substr(2, 2),
      // which is 0A.
      node->value = text.substr(2, text.size() - 3);
      break;
    default: node->literal = LiteralKind::Null; break;
  }
  return node;
}

const Expr* Parser::parse_primary() {
  const Token& token = current();
  switch (token.kind) {
    case TokenKind::Integer:
    case TokenKind::Float:
    case TokenKind::Blob:
      return make_literal(advance());
    case TokenKind::String:
      // A string followed by "." is the first part of a qualified name such as 'tbl'.col, not a
      // literal.
      if (peek(1).kind == TokenKind::Dot) return parse_name_expression();
      return make_literal(advance());
    case TokenKind::Variable: {
      const std::string_view text = token.text(sql_);
      // "#1" is SQLite's internal register syntax, refused outside its own nested parses.
      if (text.size() > 1 && text[0] == '#' && text[1] >= '0' && text[1] <= '9') return fail("an expression");
      advance();
      auto* node = make<PlaceholderExpr>(token.span());
      node->text = text;
      return node;
    }
    // After "(", a query start makes a scalar subquery. A comma after the first expression makes a
    // row value with two or more items. Otherwise the result is a plain parenthesized expression.
    case TokenKind::LeftParen: {
      advance();
      if (starts_query(current())) {
        auto* node = make<SubqueryExpr>(token.span());
        node->query = parse_select(nullptr);
        if (!node->query || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
        node->span = span_from(token);
        return node;
      }
      const Expr* inner = parse_expr();
      if (!inner) return nullptr;
      if (at(TokenKind::Comma)) {
        ArenaVector<const Expr*> items(arena_);
        items.push_back(inner);
        while (accept(TokenKind::Comma)) {
          const Expr* item = parse_expr();
          if (!item) return nullptr;
          items.push_back(item);
        }
        if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
        auto* node = make<RowExpr>(span_from(token));
        node->items = items.items();
        return node;
      }
      if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
      auto* node = make<ParenExpr>(span_from(token));
      node->inner = inner;
      return node;
    }
    case TokenKind::Keyword:
      switch (token.keyword) {
        case Keyword::Null:
          return make_literal(advance());
        case Keyword::CurrentDate:
        case Keyword::CurrentTime:
        case Keyword::CurrentTimestamp: {
          advance();
          auto* node = make<CurrentTimeExpr>(token.span());
          node->keyword = token.keyword;
          return node;
        }
        case Keyword::Cast: return parse_cast(token);
        case Keyword::Case: return parse_case(token);
        case Keyword::Raise: return parse_raise(token);
        case Keyword::Exists: {
          advance();
          if (!expect(TokenKind::LeftParen, "\"(\"")) return nullptr;
          auto* node = make<ExistsExpr>(token.span());
          node->query = parse_select(nullptr);
          if (!node->query || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
          node->span = span_from(token);
          return node;
        }
        default:
          // Keywords accepted by is_idj can be used as column or function names; any other keyword
          // cannot start an expression.
          if (is_idj(token)) return parse_name_expression();
          return fail("an expression");
      }
    case TokenKind::Identifier:
      return parse_name_expression();
    default:
      return fail("an expression");
  }
}

// A column (a, t.a, s.t.a), a function call, or an unquoted TRUE / FALSE.
const Expr* Parser::parse_name_expression() {
  // Joins at most three dot-separated parts. A dot joins only when a name follows it; otherwise it
  // stays unconsumed.
  const Token& first = advance();
  const Identifier name = make_identifier(first);
  if (at(TokenKind::Dot) && is_nm(peek(1))) {
    ArenaVector<Identifier> parts(arena_);
    parts.push_back(name);
    advance();
    parts.push_back(make_identifier(advance()));
    if (at(TokenKind::Dot) && is_nm(peek(1))) {
      advance();
      parts.push_back(make_identifier(advance()));
    }
    auto* node = make<CompoundIdentifierExpr>(span_from(first));
    node->parts = parts.items();
    return node;
  }
  // Only a non-string name can be called as a function.
  if (first.kind != TokenKind::String && at(TokenKind::LeftParen)) return parse_function_call(name, first);
  // A string reaches this function only when a dot follows it, so this fails when the token after
  // that dot is not a name.
  if (first.kind == TokenKind::String) return fail("\".\"");
  // TRUE and FALSE become booleans only when they are unqualified and not called; the value keeps
  // the source spelling.
  if (is_word(first, "TRUE") || is_word(first, "FALSE")) {
    auto* node = make<LiteralExpr>(first.span());
    node->literal = LiteralKind::Boolean;
    node->value = name.text;
    node->boolean_value = is_word(first, "TRUE");
    return node;
  }
  auto* node = make<IdentifierExpr>(first.span());
  node->name = name;
  return node;
}

// Argument forms are f(), f(*), and f([DISTINCT|ALL] args [ORDER BY ...]). After ")" come an
// optional FILTER (WHERE expr) and an optional OVER with either an inline window or a window name.
// has_over is set for both OVER forms.
const Expr* Parser::parse_function_call(const Identifier& name, const Token& first) {
  advance();  // (
  auto* node = make<FunctionExpr>(first.span());
  node->name = name;
  if (accept(TokenKind::Star)) {
    node->star = true;
  } else if (!at(TokenKind::RightParen)) {
    if (accept_keyword(Keyword::Distinct)) {
      node->distinct = true;
    } else if (accept_keyword(Keyword::All)) {
      node->all = true;
    }
    if (accept(TokenKind::Star)) {
      node->star = true;
    } else if (!at(TokenKind::RightParen)) {
      if (!parse_expr_list(node->arguments, false)) return nullptr;
      if (at_keyword(Keyword::Order) && !parse_order_by(node->order_by)) return nullptr;
    }
  }
  if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
  if (accept_keyword(Keyword::Filter)) {
    if (!expect(TokenKind::LeftParen, "\"(\"") || !expect_keyword(Keyword::Where)) return nullptr;
    node->filter = parse_expr();
    if (!node->filter || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
  }
  if (accept_keyword(Keyword::Over)) {
    node->has_over = true;
    if (at(TokenKind::LeftParen)) {
      node->over = parse_window_spec();
      if (!node->over) return nullptr;
    } else if (!parse_nm(node->over_name)) {
      return nullptr;
    }
  }
  node->span = span_from(first);
  return node;
}

const Expr* Parser::parse_case(const Token& first) {
  advance();
  auto* node = make<CaseExpr>(first.span());
  // CASE x WHEN ... has an operand and CASE WHEN cond ... does not; the token after CASE decides
  // which.
  if (!at_keyword(Keyword::When)) {
    node->operand = parse_expr();
    if (!node->operand) return nullptr;
  }
  ArenaVector<CaseBranch> branches(arena_);
  while (accept_keyword(Keyword::When)) {
    CaseBranch branch{};
    branch.when = parse_expr();
    if (!branch.when || !expect_keyword(Keyword::Then)) return nullptr;
    branch.then = parse_expr();
    if (!branch.then) return nullptr;
    branches.push_back(branch);
  }
  // At least one WHEN branch is required. ELSE is optional and END is mandatory.
  if (branches.empty()) return fail("WHEN");
  node->branches = branches.items();
  if (accept_keyword(Keyword::Else)) {
    node->else_result = parse_expr();
    if (!node->else_result) return nullptr;
  }
  if (!expect_keyword(Keyword::End)) return nullptr;
  node->span = span_from(first);
  return node;
}

const Expr* Parser::parse_cast(const Token& first) {
  advance();
  if (!expect(TokenKind::LeftParen, "\"(\"")) return nullptr;
  auto* node = make<CastExpr>(first.span());
  node->operand = parse_expr();
  if (!node->operand || !expect_keyword(Keyword::As)) return nullptr;
  // The type is parsed with in_column_definition false, as in CAST(x AS INTEGER).
  node->type = parse_type_name(false);
  if (!node->type || !expect(TokenKind::RightParen, "\")\"")) return nullptr;
  node->span = span_from(first);
  return node;
}

const Expr* Parser::parse_raise(const Token& first) {
  advance();
  if (!expect(TokenKind::LeftParen, "\"(\"")) return nullptr;
  auto* node = make<RaiseExpr>(first.span());
  // RAISE(IGNORE) takes no message. ROLLBACK, ABORT and FAIL need a comma and a message
  // expression.
  if (accept_keyword(Keyword::Ignore)) {
    node->action = RaiseAction::Ignore;
  } else {
    if (accept_keyword(Keyword::Rollback)) {
      node->action = RaiseAction::Rollback;
    } else if (accept_keyword(Keyword::Abort)) {
      node->action = RaiseAction::Abort;
    } else if (accept_keyword(Keyword::Fail)) {
      node->action = RaiseAction::Fail;
    } else {
      return fail("IGNORE, ROLLBACK, ABORT or FAIL");
    }
    if (!expect(TokenKind::Comma, "\",\"")) return nullptr;
    node->message = parse_expr();
    if (!node->message) return nullptr;
  }
  if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
  node->span = span_from(first);
  return node;
}

// Reads one or more comma-separated expressions and leaves the closing ")" for the caller. Only an
// immediate ")" counts as empty, and only when allow_empty is set; a trailing comma fails because
// another expression is required. out is written only on success.
bool Parser::parse_expr_list(ExprList& out, bool allow_empty) {
  ArenaVector<const Expr*> items(arena_);
  if (!(allow_empty && at(TokenKind::RightParen))) {
    do {
      const Expr* item = parse_expr();
      if (!item) return false;
      items.push_back(item);
    } while (accept(TokenKind::Comma));
  }
  out = items.items();
  return true;
}

// ( [base] [PARTITION BY ...] [ORDER BY ...] [RANGE|ROWS|GROUPS frame] )
const WindowSpec* Parser::parse_window_spec() {
  if (!expect(TokenKind::LeftParen, "\"(\"")) return nullptr;
  auto* spec = arena_.make<WindowSpec>();
  const Token& first = current();
  // PARTITION, RANGE, ROWS and GROUPS are excluded here so they start their clauses rather than
  // being read as a base window name.
  if (is_nm(first) && !is_keyword(first, Keyword::Partition) && !is_keyword(first, Keyword::Range) &&
      !is_keyword(first, Keyword::Rows) && !is_keyword(first, Keyword::Groups)) {
    spec->has_base = true;
    spec->base = make_identifier(advance());
  }
  if (accept_keyword(Keyword::Partition)) {
    if (!expect_keyword(Keyword::By) || !parse_expr_list(spec->partition_by, false)) return nullptr;
  }
  if (at_keyword(Keyword::Order) && !parse_order_by(spec->order_by)) return nullptr;
  if (at_keyword(Keyword::Range) || at_keyword(Keyword::Rows) || at_keyword(Keyword::Groups)) {
    auto* frame = arena_.make<WindowFrame>();
    const Keyword units = advance().keyword;
    frame->units = units == Keyword::Range ? FrameUnits::Range
                   : units == Keyword::Rows ? FrameUnits::Rows
                                            : FrameUnits::Groups;
    // The BETWEEN form has both bounds and sets has_end. The single-bound form fills only start
    // and is checked as a start bound.
    if (accept_keyword(Keyword::Between)) {
      frame->has_end = true;
      if (!parse_frame_bound(frame->start, true) || !expect_keyword(Keyword::And) ||
          !parse_frame_bound(frame->end, false)) {
        return nullptr;
      }
    } else if (!parse_frame_bound(frame->start, true)) {
      return nullptr;
    }
    if (accept_keyword(Keyword::Exclude)) {
      if (accept_keyword(Keyword::No)) {
        if (!expect_keyword(Keyword::Others)) return nullptr;
        frame->exclude = FrameExclude::NoOthers;
      } else if (accept_keyword(Keyword::Current)) {
        if (!expect_keyword(Keyword::Row)) return nullptr;
        frame->exclude = FrameExclude::CurrentRow;
      } else if (accept_keyword(Keyword::Group)) {
        frame->exclude = FrameExclude::Group;
      } else if (accept_keyword(Keyword::Ties)) {
        frame->exclude = FrameExclude::Ties;
      } else {
        return fail("NO OTHERS, CURRENT ROW, GROUP or TIES");
      }
    }
    spec->frame = frame;
  }
  if (!expect(TokenKind::RightParen, "\")\"")) return nullptr;
  return spec;
}

// is_start restricts UNBOUNDED to PRECEDING for a start bound and to FOLLOWING for an end bound.
// Any other bound is an offset expression, which PRECEDING or FOLLOWING must follow.
bool Parser::parse_frame_bound(FrameBound& out, bool is_start) {
  if (accept_keyword(Keyword::Unbounded)) {
    if (is_start ? !expect_keyword(Keyword::Preceding) : !expect_keyword(Keyword::Following)) return false;
    out.kind = is_start ? FrameBoundKind::UnboundedPreceding : FrameBoundKind::UnboundedFollowing;
    return true;
  }
  if (accept_keyword(Keyword::Current)) {
    out.kind = FrameBoundKind::CurrentRow;
    return expect_keyword(Keyword::Row);
  }
  out.offset = parse_expr();
  if (!out.offset) return false;
  if (accept_keyword(Keyword::Preceding)) {
    out.kind = FrameBoundKind::Preceding;
  } else if (accept_keyword(Keyword::Following)) {
    out.kind = FrameBoundKind::Following;
  } else {
    // fail records the error and returns null, which does not fit this bool rule, so false is
    // returned separately.
    fail("PRECEDING or FOLLOWING");
    return false;
  }
  return true;
}

}  // namespace quorvel::sql
