/*
 * Tests that lossy_utf8 keeps valid UTF-8 unchanged and writes one U+FFFD for each maximal invalid
 * sequence.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/lossy_text.h"

namespace quorvel {
namespace {

// Expected texts are Python's bytes.decode("utf-8", "replace"), re-encoded.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // A well-started but truncated sequence such as E2 82 gives one replacement. A byte that can
  // never follow its lead, as after C0, ED or F4 here, splits the input, so each of those bytes
  // gives its own replacement.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},
      {"\xE2\x82" "a", r + "a"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + r},
      {"\x80\x80", r + r},
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quorvel
