/*
 * Maps SQL words to Keyword values and back. kKeywords is built from the QV_SQL_KEYWORDS rows. At
 * compile time build_slots hashes each upper-case spelling into a 512-slot open-addressed table.
 * find_keyword hashes its input the same case-blind way, then probes from that slot, comparing
 * letters until it reaches an empty slot. The reverse queries skip the hash and index kKeywords
 * directly by the enum value minus one.
 */
#include "sql/keyword.h"

#include <array>
#include <cstdint>

#include "common/ascii_case.h"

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

// Entry i is keyword i + 1 (the enum's order), so an entry can be found from its keyword.
constexpr bool entries_follow_the_enum() {
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    if (static_cast<std::size_t>(kKeywords[i].keyword) != i + 1) return false;
  }
  return true;
}
static_assert(entries_follow_the_enum());

constexpr std::size_t kLongestKeyword = 17;  // CURRENT_TIMESTAMP
constexpr std::size_t kSlots = 512;          // a power of two, about three times the keyword count

// FNV-1a over the upper-cased spelling.
constexpr std::uint32_t hash_upper(std::string_view word) noexcept {
  std::uint32_t hash = 2166136261u;
  for (const char c : word) hash = (hash ^ static_cast<unsigned char>(ascii_upper(c))) * 16777619u;
  return hash;
}

// Open addressing with linear probing; a slot holds the entry index + 1, 0 when empty.
constexpr std::array<std::uint8_t, kSlots> build_slots() {
  std::array<std::uint8_t, kSlots> slots{};
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    std::size_t slot = hash_upper(kKeywords[i].text) & (kSlots - 1);
    while (slots[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    // A slot stores the index plus one in a byte, because 0 marks an empty slot, so at most 255
    // entries fit.
    slots[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return slots;
}

constexpr std::array<std::uint8_t, kSlots> kSlotTable = build_slots();

bool is_keyword_char(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

const KeywordEntry* entry_of(Keyword keyword) noexcept {
  if (keyword == Keyword::None) return nullptr;
  return &kKeywords[static_cast<std::size_t>(keyword) - 1];
}

}  // namespace

Keyword find_keyword(std::string_view word) noexcept {
  // Words shorter than 2 or longer than 17 characters, or with a digit or any other character,
  // cannot match, so they return before hashing. A spelling longer than kLongestKeyword would
  // never be found.
  if (word.size() < 2 || word.size() > kLongestKeyword) return Keyword::None;
  for (const char c : word) {
    if (!is_keyword_char(c)) return Keyword::None;
  }
  std::size_t slot = hash_upper(word) & (kSlots - 1);
  // The probe stops at the first empty slot, which exists while there are fewer keywords than
  // slots.
  while (const std::uint8_t index = kSlotTable[slot]) {
    const KeywordEntry& entry = kKeywords[index - 1];
    if (entry.text.size() == word.size()) {
      bool equal = true;
      // Only the input is upper-cased, so the stored spellings must already be upper case.
      for (std::size_t i = 0; i < word.size() && equal; ++i) equal = ascii_upper(word[i]) == entry.text[i];
      if (equal) return entry.keyword;
    }
    slot = (slot + 1) & (kSlots - 1);
  }
  return Keyword::None;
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
