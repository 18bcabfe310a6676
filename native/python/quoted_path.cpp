/*
 * Builds the repr form of a path from raw bytes. quoted_path splits the input at each invalid
 * UTF-8 run that check_utf8 reports and writes every invalid byte as \xHH. Each valid stretch goes
 * to append_valid, which decodes it code point by code point and escapes quotes, backslashes and
 * control characters.
 */
#include "python/quoted_path.h"

#include <cstdint>
#include <cstdio>

#include "sqlite/utf8_check.h"

namespace quorvel::python {
namespace {

// The code point of a valid UTF-8 sequence starting at `at`; advances `at` past it.
char32_t decode_one(std::string_view text, std::size_t& at) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  // Only valid input reaches here, so the lead byte alone gives the length. E.g. C3 A9: 0xC3 gives
  // length 2, code 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = U+00E9.
  const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) code = (code << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3F);
  at += static_cast<std::size_t>(length);
  return code;
}

void append_valid(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t code = decode_one(text, at);
    char escaped[16];
    switch (code) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // The C0 and C1 control characters and DEL are not printable.
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text.substr(start, at - start));
    }
  }
}

}  // namespace

std::string quoted_path(std::string_view path_bytes) {
  std::string out = "\"";
  while (!path_bytes.empty()) {
    const std::optional<Utf8Error> error = check_utf8(path_bytes);
    if (!error) {
      append_valid(out, path_bytes);
      break;
    }
    append_valid(out, path_bytes.substr(0, error->valid_up_to));
    const std::size_t invalid =
        error->error_len ? *error->error_len : path_bytes.size() - error->valid_up_to;
    for (std::size_t i = 0; i < invalid; ++i) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x",
                    static_cast<unsigned>(static_cast<std::uint8_t>(path_bytes[error->valid_up_to + i])));
      out += escaped;
    }
    path_bytes.remove_prefix(error->valid_up_to + invalid);
  }
  out += '"';
  return out;
}

}  // namespace quorvel::python
