/*
 * Keeps returned statements in a vector ordered from least to most recently used. take removes an
 * entry by its exact SQL, and give_back resets the entry and appends it at the back, evicting from
 * the front when full. An entry leaving the vector is destroyed, which finalizes its statement.
 * CachedStatement holds a cache pointer and the entry, and returns the entry once, from its
 * destructor or a move assignment, after which the pointer is null.
 */
#include "sqlite/statement_cache.h"

#include <algorithm>
#include <utility>

namespace quorvel {

StatementCache::StatementCache(std::size_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

std::optional<StatementCache::Entry> StatementCache::take(std::string_view sql) noexcept {
  // Recently used statements sit at the back, so search from there.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->sql == sql) {
      std::optional<Entry> found(std::move(*it));
      // std::next(it).base() is the forward iterator to the element that `it` points at.
      entries_.erase(std::next(it).base());
      return found;
    }
  }
  return std::nullopt;
}

void StatementCache::give_back(Entry entry) noexcept {
  // With capacity 0, or for an entry with no statement handle, the entry is simply destroyed.
  if (capacity_ == 0 || entry.statement.handle() == nullptr) return;
  entry.statement.rewind();
  entry.statement.clear_bindings();
  // Two borrows of one text may both come back: keep the newer statement only.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->sql == entry.sql) {
      entries_.erase(it);
      break;
    }
  }
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  // Capacity was reserved up front, so this never allocates.
  entries_.push_back(std::move(entry));
}

void StatementCache::set_capacity(std::size_t capacity) {
  if (entries_.size() > capacity) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity));
  }
  entries_.reserve(capacity);
  capacity_ = capacity;
}

CachedStatement::~CachedStatement() { give_back(); }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), entry_(std::move(other.entry_)) {}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    give_back();
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void CachedStatement::give_back() noexcept {
  if (cache_ != nullptr) cache_->give_back(std::move(entry_));
  // Nulled so that a later destructor or assignment returns nothing twice.
  cache_ = nullptr;
}

}  // namespace quorvel
