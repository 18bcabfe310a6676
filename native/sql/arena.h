// Arena: the bump allocator that owns every node of one parse. Nodes are trivially
// destructible, so freeing a tree of any depth is freeing a few blocks; nothing recurses.
// Its first block has the size the parse expects to need; each later block is half of what
// the arena holds already, so a tree that outgrows the expectation leaves at most about a
// third of its arena unused. Not thread-safe; the parse that fills it owns it, and the
// finished tree is read-only.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::sql {

class Arena {
 public:
  explicit Arena(std::size_t first_block_size) noexcept : next_block_size_(first_block_size) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Moving keeps every block in place, so pointers into the arena stay valid.
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;

  void* allocate(std::size_t size, std::size_t alignment);

  template <typename T, typename... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "arena nodes are never destroyed");
    return ::new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  template <typename T>
  std::span<const T> copy(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) return {};
    T* out = static_cast<T*>(allocate(sizeof(T) * items.size(), alignof(T)));
    std::memcpy(static_cast<void*>(out), items.data(), sizeof(T) * items.size());
    return {out, items.size()};
  }

  std::string_view copy_text(std::string_view text);

  // The heap bytes it holds: its blocks, used or not, and their list.
  std::size_t reserved_bytes() const noexcept {
    return block_bytes_ + blocks_.capacity() * sizeof(std::unique_ptr<std::byte[]>);
  }

 private:
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cursor_ = nullptr;
  std::size_t remaining_ = 0;
  std::size_t block_bytes_ = 0;
  std::size_t next_block_size_;
};

// A list that grows inside an arena while a parse builds it: each growth copies into a
// twice larger arena array, so a finished list costs at most four times its size and no
// heap allocation. Lists of large items start at one item: most lists hold one or two.
template <typename T>
class ArenaVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ArenaVector(Arena& arena) noexcept : arena_(&arena) {}

  void push_back(const T& item) {
    if (size_ == capacity_) {
      const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
      T* grown = static_cast<T*>(arena_->allocate(sizeof(T) * capacity, alignof(T)));
      if (size_ > 0) std::memcpy(static_cast<void*>(grown), data_, sizeof(T) * size_);
      data_ = grown;
      capacity_ = capacity;
    }
    data_[size_++] = item;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& back() noexcept { return data_[size_ - 1]; }
  std::span<const T> items() const noexcept { return {data_, size_}; }

 private:
  static constexpr std::size_t kFirstCapacity = sizeof(T) >= 64 ? 1 : sizeof(T) >= 32 ? 2 : 4;
  Arena* arena_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quorvel::sql
