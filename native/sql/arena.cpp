/*
 * Bump allocation over a growing list of owned blocks; a new block starts whenever the current one
 * cannot fit the request with its padding.
 */
#include "sql/arena.h"

#include <algorithm>
#include <cstdint>

namespace quorvel::sql {

namespace {

constexpr std::size_t kSmallestLaterBlock = 1024;
constexpr std::size_t kLargestLaterBlock = 256 * 1024;

}  // namespace

void* Arena::allocate(std::size_t size, std::size_t alignment) {
  // Alignments are powers of two.
  auto misalignment = [&](const std::byte* p) {
    // Bytes to the next boundary, e.g. address 0x1003, alignment 8: (-0x1003) & 7 = 5, giving
    // 0x1008.
    return (0 - reinterpret_cast<std::uintptr_t>(p)) & (alignment - 1);
  };
  std::size_t padding = cursor_ ? misalignment(cursor_) : 0;
  if (!cursor_ || padding + size > remaining_) {
    // Adding alignment leaves room for the worst padding, at most alignment - 1 bytes.
    const std::size_t block_size = std::max(next_block_size_, size + alignment);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_size));
    cursor_ = blocks_.back().get();
    remaining_ = block_size;
    block_bytes_ += block_size;
    // After a 4096-byte first block the next is 2048; later blocks stay between 1 KiB and 256 KiB.
    next_block_size_ = std::clamp(block_bytes_ / 2, kSmallestLaterBlock, kLargestLaterBlock);
    padding = misalignment(cursor_);
  }
  std::byte* result = cursor_ + padding;
  cursor_ = result + size;
  remaining_ -= padding + size;
  return result;
}

std::string_view Arena::copy_text(std::string_view text) {
  if (text.empty()) return {};
  char* out = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

}  // namespace quorvel::sql
