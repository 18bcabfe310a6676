// The heap bytes a string or vector holds beyond its own object, by capacity: what a cache
// counts against its budget. The elements' own heap bytes are the caller's to add.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel {

// None while the text fits the string's own buffer; otherwise its capacity and terminator.
inline std::size_t held_bytes(const std::string& text) noexcept {
  const std::size_t inline_capacity = std::string().capacity();
  return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}

template <typename T>
std::size_t held_bytes(const std::vector<T>& items) noexcept {
  return items.capacity() * sizeof(T);
}

}  // namespace quorvel
