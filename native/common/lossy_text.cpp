#include "common/lossy_text.h"

#include <cstdint>

namespace quorvel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct SequenceRule {
  std::size_t length;         // bytes of the whole sequence; 0 for a byte no sequence starts with
  std::uint8_t second_low;    // the range allowed for the second byte, which also excludes
  std::uint8_t second_high;   // overlong forms, surrogates and values past U+10FFFF
};

SequenceRule rule_for(std::uint8_t lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++at;
      continue;
    }
    const SequenceRule rule = rule_for(lead);
    // The longest start of a valid sequence here; a broken one is replaced as one unit.
    std::size_t valid = rule.length == 0 ? 0 : 1;
    while (valid < rule.length && at + valid < bytes.size()) {
      const auto next = static_cast<std::uint8_t>(bytes[at + valid]);
      const bool fits = valid == 1 ? next >= rule.second_low && next <= rule.second_high : (next & 0xC0) == 0x80;
      if (!fits) break;
      ++valid;
    }
    if (rule.length != 0 && valid == rule.length) {
      text.append(bytes.substr(at, valid));
    } else {
      text.append(kReplacement);
    }
    at += valid == 0 ? 1 : valid;
  }
  return text;
}

}  // namespace quorvel
