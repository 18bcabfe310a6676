/*
 * Checks check_utf8 on valid and invalid byte strings, and checks the two messages that
 * utf8_error_text builds. Each Utf8Error pairs the index where the first bad sequence starts with
 * its length, and an empty length marks text that ends inside a sequence.
 */
#include <gtest/gtest.h>

#include "sqlite/utf8_check.h"

namespace quorvel {
namespace {

TEST(Utf8Check, ReportsTheFirstErrorWithItsLength) {
  struct Case {
    std::string_view bytes;
    std::optional<Utf8Error> error;
  };
  const std::optional<std::uint8_t> cut;  // the text ends inside a sequence
  // When a sequence breaks on a later byte, the length counts the bytes before that byte: 2 in the
  // three-byte case and 3 in the four-byte case. An embedded zero byte is valid, so the check runs
  // to the view's size.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii text", std::nullopt},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"\x80", Utf8Error{0, 1}},
      {"a\xC3", Utf8Error{1, cut}},
      {"\xC3\x28", Utf8Error{0, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},              // overlong two-byte form
      {"\xE0\x80\x80", Utf8Error{0, 1}},          // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}},          // surrogate
      {"\xE2\x82", Utf8Error{0, cut}},
      {"\xE2\x82\x28", Utf8Error{0, 2}},
      {"\xF0\x9F\x98", Utf8Error{0, cut}},
      {"\xF0\x9F\x98\x28", Utf8Error{0, 3}},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},      // above U+10FFFF
      {"\xF5\x80", Utf8Error{0, 1}},
      {"twenty ascii bytes..\xFF", Utf8Error{20, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_utf8(c.bytes), c.error) << testing::PrintToString(std::string(c.bytes));
  }
  EXPECT_EQ(utf8_error_text(Utf8Error{4, 2}), "invalid utf-8 sequence of 2 bytes from index 4");
  EXPECT_EQ(utf8_error_text(Utf8Error{1, cut}), "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace quorvel
