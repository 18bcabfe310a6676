#include "sql/keyword.h"

#include <algorithm>
#include <array>

namespace quorvel::sql {

namespace {

struct KeywordEntry {
  std::string_view text;
  Keyword keyword;
  bool fallback;
  bool join;
};

constexpr std::array kKeywords = {
#define QV_SQL_KEYWORD_ENTRY(name, spelling, fallback, join) \
  KeywordEntry{spelling, Keyword::name, (fallback) != 0, (join) != 0},
    QV_SQL_KEYWORDS(QV_SQL_KEYWORD_ENTRY)
#undef QV_SQL_KEYWORD_ENTRY
};

// Lookup is a binary search over the spellings, so the table must stay sorted and its
// entries must follow the enum's order (entry i is keyword i + 1).
constexpr bool table_is_ordered() {
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    if (static_cast<std::size_t>(kKeywords[i].keyword) != i + 1) return false;
    if (i > 0 && !(kKeywords[i - 1].text < kKeywords[i].text)) return false;
  }
  return true;
}
static_assert(table_is_ordered());

constexpr std::size_t kLongestKeyword = 17;  // CURRENT_TIMESTAMP

char to_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

const KeywordEntry* entry_of(Keyword keyword) noexcept {
  if (keyword == Keyword::None) return nullptr;
  return &kKeywords[static_cast<std::size_t>(keyword) - 1];
}

}  // namespace

Keyword find_keyword(std::string_view word) noexcept {
  if (word.size() < 2 || word.size() > kLongestKeyword) return Keyword::None;
  char upper[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) upper[i] = to_upper(word[i]);
  const std::string_view key(upper, word.size());
  const auto it = std::lower_bound(kKeywords.begin(), kKeywords.end(), key,
                                   [](const KeywordEntry& entry, std::string_view k) { return entry.text < k; });
  if (it == kKeywords.end() || it->text != key) return Keyword::None;
  return it->keyword;
}

std::string_view keyword_text(Keyword keyword) noexcept {
  const KeywordEntry* entry = entry_of(keyword);
  return entry ? entry->text : std::string_view();
}

bool keyword_falls_back_to_identifier(Keyword keyword) noexcept {
  const KeywordEntry* entry = entry_of(keyword);
  return entry && entry->fallback;
}

bool is_join_keyword(Keyword keyword) noexcept {
  const KeywordEntry* entry = entry_of(keyword);
  return entry && entry->join;
}

}  // namespace quorvel::sql
