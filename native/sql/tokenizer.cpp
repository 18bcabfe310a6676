/*
 * Splits SQL text into tokens. Scanner::scan reads the byte at an offset and returns what kind of
 * run starts there and its byte length, keeping no state beyond the text. tokenize walks the text
 * from offset 0, tracking source positions across each run, dropping spaces and comments, stopping
 * at the first illegal run, and turning unquoted bare words that match a keyword into keyword
 * tokens. After appending an End token, classify_window_keywords makes a second pass that demotes
 * WINDOW, OVER and FILTER to identifiers wherever their neighbours do not fit.
 */
#include "sql/tokenizer.h"

#include <array>

namespace quorvel::sql {

namespace {

// A Space run is dropped; an Illegal run stops tokenizing at its start.
enum class Scanned : std::uint8_t { Token, Space, Illegal };

struct ScanResult {
  Scanned what;
  TokenKind kind;
  // Every path through scan yields a length of at least 1, which is what guarantees tokenize's
  // loop always advances.
  std::size_t length;
};

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_alpha(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters that may continue an identifier, as in SQLite: letters, digits, '_', '$' and
// every byte of a non-ASCII character. A table, since every word scans it per byte.
constexpr std::array<bool, 256> kIdChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above count, so a multi-byte UTF-8 name scans as a single word.
    table[c] = is_alpha(byte) || is_digit(byte) || byte == '_' || byte == '$' || byte >= 0x80;
  }
  return table;
}();
bool is_id_char(unsigned char c) noexcept { return kIdChars[c]; }
// White space that starts a space token; a started run also swallows vertical tabs.
bool starts_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool continues_space(unsigned char c) noexcept { return starts_space(c) || c == '\v'; }

class Scanner {
 public:
  explicit Scanner(std::string_view sql) : sql_(sql) {}

  // Byte at `i`, or 0 past the end (the text never holds a NUL of its own that matters
  // here: a NUL simply ends every run, as it does for SQLite).
  unsigned char at(std::size_t i) const noexcept {
    return i < sql_.size() ? static_cast<unsigned char>(sql_[i]) : 0;
  }

  ScanResult scan(std::size_t start) const noexcept {
    const unsigned char c = at(start);
    switch (c) {
      case ' ': case '\t': case '\n': case '\f': case '\r': {
        std::size_t i = start + 1;
        while (continues_space(at(i))) ++i;
        return space(i - start);
      }
      case '-':
        // A -- comment stops before the newline, which then starts a separate space run; at the
        // end of the text it runs to the end.
        if (at(start + 1) == '-') {
          std::size_t i = start + 2;
          while (i < sql_.size() && at(i) != '\n') ++i;
          return space(i - start);
        }
        // -> is two bytes and ->> is three, both a single Arrow token.
        if (at(start + 1) == '>') return token(TokenKind::Arrow, at(start + 2) == '>' ? 3 : 2);
        return token(TokenKind::Minus, 1);
      case '(': return token(TokenKind::LeftParen, 1);
      case ')': return token(TokenKind::RightParen, 1);
      case ';': return token(TokenKind::Semicolon, 1);
      case '+': return token(TokenKind::Plus, 1);
      case '*': return token(TokenKind::Star, 1);
      case '%': return token(TokenKind::Percent, 1);
      case ',': return token(TokenKind::Comma, 1);
      case '&': return token(TokenKind::BitAnd, 1);
      case '~': return token(TokenKind::BitNot, 1);
      case '/': {
        // "/*" at the very end of the text is a slash followed by a star, as in SQLite.
        if (at(start + 1) != '*' || start + 2 >= sql_.size()) return token(TokenKind::Slash, 1);
        std::size_t i = start + 2;
        while (i < sql_.size() && !(at(i) == '*' && at(i + 1) == '/')) ++i;
        // An unterminated comment runs to the end of the text.
        return space((i < sql_.size() ? i + 2 : i) - start);
      }
      case '=': return token(TokenKind::Equal, at(start + 1) == '=' ? 2 : 1);
      case '<':
        if (at(start + 1) == '=') return token(TokenKind::LessEqual, 2);
        if (at(start + 1) == '>') return token(TokenKind::NotEqual, 2);
        if (at(start + 1) == '<') return token(TokenKind::ShiftLeft, 2);
        return token(TokenKind::Less, 1);
      case '>':
        if (at(start + 1) == '=') return token(TokenKind::GreaterEqual, 2);
        if (at(start + 1) == '>') return token(TokenKind::ShiftRight, 2);
        return token(TokenKind::Greater, 1);
      case '!':
        if (at(start + 1) == '=') return token(TokenKind::NotEqual, 2);
        // A lone '!' is illegal.
        return illegal(1);
      case '|': return at(start + 1) == '|' ? token(TokenKind::Concat, 2) : token(TokenKind::BitOr, 1);
      case '\'': case '"': case '`': return quoted(start, c);
      case '.':
        // ".5" scans as a number; a '.' followed by anything but a digit is a Dot.
        if (!is_digit(at(start + 1))) return token(TokenKind::Dot, 1);
        return number(start);
      case '[': {
        std::size_t i = start + 1;
        while (i < sql_.size() && at(i) != ']') ++i;
        // An unclosed bracket is illegal, with its length running to the end of the text.
        if (i >= sql_.size()) return illegal(i - start);
        return token(TokenKind::Identifier, i + 1 - start);
      }
      case '?': {
        std::size_t i = start + 1;
        while (is_id_char(at(i))) ++i;
        return token(TokenKind::Variable, i - start);
      }
      case '$': case '@': case ':': case '#': return named_variable(start);
      case 'x': case 'X':
        // Only x followed by a quote starts a blob, so xyz scans as a word.
        if (at(start + 1) == '\'') return blob(start);
        return word(start);
      default:
        if (is_digit(c)) return number(start);
        // A byte of 0x80 or above may start a word.
        if (is_alpha(c) || c == '_' || c >= 0x80) return word(start);
        return illegal(1);
    }
  }

 private:
  static ScanResult token(TokenKind kind, std::size_t length) noexcept { return {Scanned::Token, kind, length}; }
  static ScanResult space(std::size_t length) noexcept { return {Scanned::Space, TokenKind::End, length}; }
  static ScanResult illegal(std::size_t length) noexcept { return {Scanned::Illegal, TokenKind::End, length}; }

  // 'text', "name" or `name`; a doubled delimiter stands for itself.
  ScanResult quoted(std::size_t start, unsigned char delimiter) const noexcept {
    // In 'it''s' the doubled quote skips both bytes and scanning continues. An unclosed quote is
    // illegal up to the end. Single quotes yield String; double quotes and backticks yield
    // Identifier.
    std::size_t i = start + 1;
    while (i < sql_.size()) {
      if (at(i) == delimiter) {
        if (at(i + 1) != delimiter) {
          return token(delimiter == '\'' ? TokenKind::String : TokenKind::Identifier, i + 1 - start);
        }
        ++i;
      }
      ++i;
    }
    return illegal(i - start);
  }

  ScanResult number(std::size_t start) const noexcept {
    TokenKind kind = TokenKind::Integer;
    std::size_t i = start;
    // Hex needs at least one digit after 0x. A bare "0x" falls through to decimal: '0' is scanned,
    // then 'x' marks the run illegal.
    if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && is_hex_digit(at(i + 2))) {
      i += 3;
      while (is_hex_digit(at(i))) ++i;
      return token(kind, i - start);
    }
    while (is_digit(at(i))) ++i;
    // "1." with no fraction digits is still a Float.
    if (at(i) == '.') {
      ++i;
      while (is_digit(at(i))) ++i;
      kind = TokenKind::Float;
    }
    // An exponent needs a digit, optionally after a sign. In "1e+" the e is not taken as an
    // exponent and is then an identifier byte, so the run "1e" is illegal.
    if ((at(i) == 'e' || at(i) == 'E') &&
        (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
      i += 2;
      while (is_digit(at(i))) ++i;
      kind = TokenKind::Float;
    }
    // A number glued to identifier characters ("12abc", "0x") is not a token.
    if (is_id_char(at(i))) {
      while (is_id_char(at(i))) ++i;
      return illegal(i - start);
    }
    return token(kind, i - start);
  }

  // $name, @name, :name, #name, with SQLite's Tcl forms $a::b and $a(index).
  ScanResult named_variable(std::size_t start) const noexcept {
    // name_chars counts identifier bytes only; a '::' pair adds none. So "$::" is illegal while
    // "$a::b" is one Variable.
    std::size_t name_chars = 0;
    std::size_t i = start + 1;
    while (i < sql_.size()) {
      const unsigned char c = at(i);
      if (is_id_char(c)) {
        ++name_chars;
        ++i;
      } else if (c == '(' && name_chars > 0) {
        ++i;
        while (i < sql_.size() && !continues_space(at(i)) && at(i) != ')') ++i;
        if (at(i) != ')') return illegal(i - start);
        return token(TokenKind::Variable, i + 1 - start);
      } else if (c == ':' && at(i + 1) == ':') {
        i += 2;
      } else {
        break;
      }
    }
    if (name_chars == 0) return illegal(i - start);
    return token(TokenKind::Variable, i - start);
  }

  // x'hex': an even number of hex digits.
  ScanResult blob(std::size_t start) const noexcept {
    // i - start counts the x, the quote and the digits, so it is even exactly when the digit count
    // is even: x'0f' reaches 4. An odd count or a non-hex byte is illegal, with the length running
    // through the closing quote if there is one.
    std::size_t i = start + 2;
    while (is_hex_digit(at(i))) ++i;
    if (at(i) != '\'' || (i - start) % 2 != 0) {
      while (i < sql_.size() && at(i) != '\'') ++i;
      return illegal((i < sql_.size() ? i + 1 : i) - start);
    }
    return token(TokenKind::Blob, i + 1 - start);
  }

  ScanResult word(std::size_t start) const noexcept {
    std::size_t i = start + 1;
    while (is_id_char(at(i))) ++i;
    return token(TokenKind::Identifier, i - start);
  }

  std::string_view sql_;
};

// Tokens that can stand as a name after WINDOW or OVER: identifiers, strings, join keywords,
// WINDOW and OVER themselves, and keywords that may fall back to identifiers.
bool is_name_like(const Token& token) noexcept {
  switch (token.kind) {
    case TokenKind::Identifier:
    case TokenKind::String:
      return true;
    case TokenKind::Keyword:
      return is_join_keyword(token.keyword) || token.keyword == Keyword::Window ||
             token.keyword == Keyword::Over || keyword_falls_back_to_identifier(token.keyword);
    default:
      return false;
  }
}

// WINDOW, OVER and FILTER are keywords only in the places SQLite recognizes them:
// WINDOW before "name AS", OVER after ')' and before '(' or a name, FILTER after ')' and
// before '('. Everywhere else they are plain identifiers.
void classify_window_keywords(std::vector<Token>& tokens) {
  // Stops before the End token, so tokens[i + 1] always exists.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    Token& token = tokens[i];
    if (token.kind != TokenKind::Keyword) continue;
    const Token& next = tokens[i + 1];
    const bool after_paren = i > 0 && tokens[i - 1].kind == TokenKind::RightParen;
    bool keep = true;
    switch (token.keyword) {
      case Keyword::Window:
        // WINDOW w AS keeps WINDOW a keyword; WINDOW followed by anything else becomes an
        // identifier.
        keep = is_name_like(next) && i + 2 < tokens.size() && tokens[i + 2].kind == TokenKind::Keyword &&
               tokens[i + 2].keyword == Keyword::As;
        break;
      case Keyword::Over:
        // count(*) OVER (...) and count(*) OVER w stay keywords; an OVER not preceded by ')'
        // becomes an identifier.
        keep = after_paren && (next.kind == TokenKind::LeftParen || is_name_like(next));
        break;
      case Keyword::Filter:
        keep = after_paren && next.kind == TokenKind::LeftParen;
        break;
      default:
        break;
    }
    if (!keep) {
      token.kind = TokenKind::Identifier;
      token.keyword = Keyword::None;
    }
  }
}

}  // namespace

std::optional<TokenizeFailure> tokenize(std::string_view sql, std::vector<Token>& tokens) {
  // Clearing lets the caller reuse one vector across texts.
  tokens.clear();
  const Scanner scanner(sql);
  SourcePosition position;
  std::size_t offset = 0;
  while (offset < sql.size()) {
    const ScanResult scanned = scanner.scan(offset);
    const std::size_t end = offset + scanned.length;
    const SourcePosition end_position = advance_position(position, sql, offset, end);
    if (scanned.what == Scanned::Illegal) {
      // The failure reports the start of the illegal run, not its end.
      return TokenizeFailure{static_cast<std::uint32_t>(offset), position};
    }
    if (scanned.what == Scanned::Token) {
      Token token;
      token.kind = scanned.kind;
      // The 32-bit casts rely on the text being shorter than 4 GiB.
      token.offset = static_cast<std::uint32_t>(offset);
      token.length = static_cast<std::uint32_t>(scanned.length);
      token.start = position;
      token.end = end_position;
      if (token.kind == TokenKind::Identifier) {
        const unsigned char first = static_cast<unsigned char>(sql[offset]);
        // Only bare words can become keywords, so "select", `select` and [select] stay names.
        if (first != '"' && first != '`' && first != '[') {
          token.keyword = find_keyword(token.text(sql));
          if (token.keyword != Keyword::None) token.kind = TokenKind::Keyword;
        }
      }
      tokens.push_back(token);
    }
    position = end_position;
    offset = end;
  }
  Token end_token;
  end_token.kind = TokenKind::End;
  // The End token has zero length and sits at the end of the text, after any trailing space or
  // comment.
  end_token.offset = static_cast<std::uint32_t>(sql.size());
  end_token.start = position;
  end_token.end = position;
  tokens.push_back(end_token);
  // Runs after End is appended, so every real token has a following token to inspect.
  classify_window_keywords(tokens);
  return std::nullopt;
}

}  // namespace quorvel::sql
