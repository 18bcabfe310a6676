/*
 * Tests for the SQL tokenizer: where it ends each token, which texts it refuses, how it classifies
 * keywords and quoted names, and the line and column it records for each token. `tokenize` fills a
 * caller's vector and reports failure by returning an engaged value, so every test first checks
 * that value. `token_texts` gathers only the token texts, so the boundary cases can be written as
 * plain string lists. The position tests check `Token::start`/`end` against hand-counted columns,
 * and check `advance_position` directly on bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/tokenizer.h"

namespace quorvel::sql {
namespace {

std::vector<std::string> token_texts(std::string_view sql) {
  std::vector<Token> tokens;
  // A tokenize failure is reported against the SQL that caused it, but the helper still returns
  // whatever texts were produced, so the comparison that follows also shows the damage.
  EXPECT_FALSE(tokenize(sql, tokens).has_value()) << sql;
  std::vector<std::string> texts;
  for (const Token& token : tokens) {
    // The tokenizer appends an End token after the last real one (see the size of 6 for five words
    // below). It is dropped here so that each expected list names only real tokens.
    if (token.kind != TokenKind::End) texts.emplace_back(token.text(sql));
  }
  return texts;
}

TEST(Tokenizer, EndsTokensWhereSqliteDoes) {
  struct Case {
    const char* sql;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"SELECT a,b FROM t", {"SELECT", "a", ",", "b", "FROM", "t"}},
      {"\"a\"\"b\" `c``d` [e f]", {"\"a\"\"b\"", "`c``d`", "[e f]"}},
      {"'it''s'x'00'", {"'it''s'", "x'00'"}},
      {"1 1.5 .5 1. 1e3 1E+3 1.5e-3 0x1F 0X1f", {"1", "1.5", ".5", "1.", "1e3", "1E+3", "1.5e-3", "0x1F", "0X1f"}},
      {"a.b", {"a", ".", "b"}},
      {"? ?1 ?12 ?1a ?abc ?$", {"?", "?1", "?12", "?1a", "?abc", "?$"}},
      {":x @y $z #w $a::b $a(1,2)", {":x", "@y", "$z", "#w", "$a::b", "$a(1,2)"}},
      {"a<=b<>c!=d==e>=f<<g>>h||i->j->>k", {"a", "<=", "b", "<>", "c", "!=", "d", "==", "e", ">=", "f",
                                            "<<", "g", ">>", "h", "||", "i", "->", "j", "->>", "k"}},
      {"a -- comment\nb /* block */ c /* open", {"a", "b", "c"}},
      {"a/*", {"a", "/", "*"}},
      {"x$1 _a é2", {"x$1", "_a", "é2"}},
      {"a\t\n\f\r\v b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(token_texts(c.sql), c.tokens) << c.sql;
}

TEST(Tokenizer, RefusesWhatSqliteCannotTokenize) {
  // Each text must fail on its own. The set covers unclosed quotes and brackets, blobs with an odd
  // or non-hex digit, numbers with a bad suffix or no digits, bare sigils, characters outside the
  // token set, and a parenthesised parameter suffix without its comma.
  for (const char* sql : {"'open", "\"open", "`open", "[open", "x'0'", "x'0g'", "12abc", "1e", "0x", "!", "a ^ b",
                          "{", "\\", "$", "@", ":", "$a(1 2)", "\va"}) {
    std::vector<Token> tokens;
    EXPECT_TRUE(tokenize(sql, tokens).has_value()) << sql;
  }
}

TEST(Tokenizer, ClassifiesKeywordsAndQuotedNames) {
  const std::string sql = "select \"select\" [from] Where ROWID";
  std::vector<Token> tokens;
  ASSERT_FALSE(tokenize(sql, tokens).has_value());
  // Five words plus the trailing End token make six.
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[0].kind, TokenKind::Keyword);
  EXPECT_EQ(tokens[0].keyword, Keyword::Select);
  EXPECT_EQ(tokens[1].kind, TokenKind::Identifier);
  EXPECT_EQ(tokens[2].kind, TokenKind::Identifier);
  EXPECT_EQ(tokens[3].keyword, Keyword::Where);
  EXPECT_EQ(tokens[4].kind, TokenKind::Identifier);  // not a keyword in SQLite
  EXPECT_EQ(tokens[5].kind, TokenKind::End);
}

TEST(Tokenizer, WindowOverAndFilterAreKeywordsOnlyInPlace) {
  struct Case {
    const char* sql;
    std::size_t index;
    bool keyword;
  };
  // In these cases "over" is a keyword after a call's ")" when followed by "(" or a name, "filter"
  // when followed by "(", and "window" when followed by a name and "as". Index 4 is the token
  // after "count", "(", "*" and ")".
  for (const Case& c : {Case{"count(*) over (x)", 4, true}, Case{"count(*) over w", 4, true},
                        Case{"count(*) over", 4, false}, Case{"a over (x)", 1, false},
                        Case{"count(*) filter (where x)", 4, true}, Case{"count(*) filter x", 4, false},
                        Case{"window w as (x)", 0, true}, Case{"window w", 0, false}, Case{"window", 0, false}}) {
    std::vector<Token> tokens;
    ASSERT_FALSE(tokenize(c.sql, tokens).has_value()) << c.sql;
    EXPECT_EQ(tokens[c.index].kind == TokenKind::Keyword, c.keyword) << c.sql;
  }
}

TEST(Tokenizer, PositionsCountCharactersAndOnlyLineFeedsStartLines) {
  // "é" is two bytes and one column; CR is an ordinary character.
  const std::string sql = "SELECT 'é', ?\r\n  ?";
  std::vector<Token> tokens;
  ASSERT_FALSE(tokenize(sql, tokens).has_value());
  ASSERT_EQ(tokens.size(), 6u);
  const Token& first = tokens[3];
  EXPECT_EQ(first.text(sql), "?");
  EXPECT_EQ(first.start, (SourcePosition{1, 13}));
  EXPECT_EQ(first.end, (SourcePosition{1, 14}));
  const Token& second = tokens[4];
  EXPECT_EQ(second.start, (SourcePosition{2, 3}));
  EXPECT_EQ(second.end, (SourcePosition{2, 4}));
  EXPECT_EQ(tokens[5].start, (SourcePosition{2, 4}));  // the end of the text
  EXPECT_EQ(tokens[1].start, (SourcePosition{1, 8}));
  EXPECT_EQ(tokens[1].end, (SourcePosition{1, 11}));
}

TEST(SourcePosition, StrayBytesCountAsOneCharacterEach) {
  const std::string text = "\xC3\x28\xE2\x82\xAC\x80";  // broken pair, then a euro sign, then a stray byte
  // The six bytes advance the column from 1 to 5, so four characters are counted. The line stays 1
  // because none of the bytes is a line feed.
  EXPECT_EQ(advance_position({1, 1}, text, 0, text.size()), (SourcePosition{1, 5}));
}

}  // namespace
}  // namespace quorvel::sql
