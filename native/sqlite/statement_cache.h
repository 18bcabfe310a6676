// StatementCache: a connection's least-recently-used cache of persistent prepared
// statements, keyed by their exact SQL text. Owned by SqliteConnection and used only by
// the thread holding that connection; no locking. A CachedStatement takes its statement
// out of the cache and gives it back (reset, bindings cleared) when it is destroyed; it
// must not outlive its connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_statement.h"

namespace quorvel {

inline constexpr std::size_t kDefaultStatementCacheCapacity = 16;

class StatementCache {
 public:
  struct Entry {
    std::string sql;
    SqliteStatement statement;
  };

  explicit StatementCache(std::size_t capacity = kDefaultStatementCacheCapacity);

  // Removes and returns the statement prepared for `sql`, if cached.
  std::optional<Entry> take(std::string_view sql) noexcept;
  // Resets the statement, clears its bindings and makes it the most recently used;
  // the least recently used entry is finalized when the cache is full.
  void give_back(Entry entry) noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  // Finalizes entries beyond the new capacity, least recently used first.
  void set_capacity(std::size_t capacity);
  // Finalizes every cached statement.
  void clear() noexcept { entries_.clear(); }

 private:
  std::size_t capacity_;
  std::vector<Entry> entries_;  // least recently used first; never grows past capacity_
};

// A statement borrowed from a connection's cache; returned to it on destruction.
class CachedStatement {
 public:
  CachedStatement(StatementCache& cache, StatementCache::Entry entry) noexcept
      : cache_(&cache), entry_(std::move(entry)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  SqliteStatement& operator*() noexcept { return entry_.statement; }
  SqliteStatement* operator->() noexcept { return &entry_.statement; }
  const std::string& sql() const noexcept { return entry_.sql; }

 private:
  void give_back() noexcept;

  StatementCache* cache_;
  StatementCache::Entry entry_;
};

}  // namespace quorvel
