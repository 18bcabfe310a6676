// UTF-8 validation with the position report the SQLite access layer puts in its
// messages. Pure functions; no state, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Where validation stopped: the bytes before valid_up_to are valid UTF-8; error_len is
// the length of the invalid sequence, or empty when the text ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  bool operator==(const Utf8Error&) const = default;
};

// The first encoding error of `bytes`, or nothing when they are valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are errors).
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string utf8_error_text(const Utf8Error& error);

}  // namespace quorvel
