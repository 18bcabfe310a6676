/*
 * Parses a JSON document with recursive descent over a borrowed string_view and one byte cursor,
 * pos_. document() reads one value between optional whitespace and refuses anything after it.
 * value() dispatches on the first byte to the object, array, string, literal or integer readers,
 * each of which advances pos_. Any reader that fails stores its message through fail() and returns
 * false up the chain. document() then appends the byte offset where the cursor stopped. Containers
 * recurse with depth plus one, capped by kMaxDepth. find_member also backs the parser's
 * duplicate-name check.
 */
#include "json_reader.h"

#include <charconv>
#include <utility>

namespace quorvel::tools {

namespace {

// The top value has depth 0 and a value reached at depth 33 fails, so at most 33 containers nest.
// Thirty-four nested arrays are refused.
constexpr int kMaxDepth = 32;

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // On failure the offset is where the cursor stopped, after the bytes already consumed. Trailing
  // text such as "1 2" fails at byte 2.
  bool document(JsonValue& out, std::string& error) {
    skip_space();
    if (!value(out, 0)) {
      error = error_ + " at byte " + std::to_string(pos_);
      return false;
    }
    skip_space();
    if (pos_ != text_.size()) {
      error = "unexpected text after the document at byte " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  // Returns false so a reader can write return fail(...). Only the latest message is kept.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // substr clamps at the end of the text, so a truncated "tru" compares unequal and fails instead
  // of reading past the end.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (pos_ >= text_.size()) return fail("unexpected end of input");
    // Any byte other than {, [, ", t, f or n goes to integer(), which reports "invalid value"
    // unless a digit or minus sign begins a number.
    switch (text_[pos_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.value = std::move(s);
        return true;
      }
      case 't': out.value = true; return literal("true");
      case 'f': out.value = false; return literal("false");
      case 'n': out.value = nullptr; return literal("null");
      default: return integer(out);
    }
  }

  // Skips the opening brace. A comma must be followed by another member, so {"a":1,} fails with
  // "expected a member name".
  bool object(JsonValue& out, int depth) {
    ++pos_;
    JsonObject members;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out.value = std::move(members);
      return true;
    }
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      skip_space();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      // The duplicate is detected only after its value is parsed, so the reported offset lies past
      // that value. Each check is a linear search of the members read so far.
      if (find_member(members, name) != nullptr) return fail("duplicate member name");
      members.emplace_back(std::move(name), std::move(member));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        out.value = std::move(members);
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  // Skips the opening bracket. A trailing comma, as in [1,], sends ']' to value() and fails as
  // "invalid value".
  bool array(JsonValue& out, int depth) {
    ++pos_;
    JsonArray items;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      out.value = std::move(items);
      return true;
    }
    while (true) {
      skip_space();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        out.value = std::move(items);
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits of either case into one UTF-16 unit, shifting in one nibble at a
  // time; "00e9" gives 0xE9. pos_ never exceeds the text size, so the length check cannot
  // underflow.
  bool hex4(std::uint32_t& unit) {
    if (text_.size() - pos_ < 4) return fail("truncated \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return true;
  }

  // Writes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 falls in the two-byte range and
  // becomes 0xC3 0xA9. Inputs come only from single units or surrogate pairs, so they never exceed
  // 0x10FFFF.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Raw bytes below 0x20 are refused. Bytes of 0x80 and above are copied unchanged, without
  // checking their UTF-8.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= text_.size()) return fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return fail("unterminated string");
      switch (const char e = text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("unpaired surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          (void)e;
          return fail("invalid escape");
      }
    }
  }

  // Accepts an optional minus sign and at least one digit; "-" alone and "+1" fail as invalid
  // values. "0" and "-0" pass, but "01" does not, and a following '.', 'e' or 'E' is refused.
  // from_chars parses the whole span with its sign. It rejects 9223372036854775808 as out of range
  // but accepts -9223372036854775808.
  bool integer(JsonValue& out) {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return fail("invalid value");
    // Safe to index, because the check above guarantees at least one digit at digits.
    if (text_[digits] == '0' && pos_ - digits > 1) return fail("leading zero in number");
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return fail("only integer numbers are accepted");
    }
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, number);
    if (ec != std::errc() || end != text_.data() + pos_) return fail("number does not fit 64 bits");
    out.value = number;
    return true;
  }

  // Borrowed, not owned, so the text must outlive the parser. parse_json keeps it only for the
  // length of the call.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Returns the first match by linear search. Objects from parse_json never hold duplicate names.
const JsonValue* find_member(const JsonObject& object, std::string_view name) {
  for (const auto& [member, value] : object) {
    if (member == name) return &value;
  }
  return nullptr;
}

// On failure, out may hold a partly built value; only the returned bool says whether it is usable.
bool parse_json(std::string_view text, JsonValue& out, std::string& error) {
  return JsonParser(text).document(out, error);
}

}  // namespace quorvel::tools
