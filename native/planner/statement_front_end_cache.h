// The front-end cache: the analysis of a statement text (parse, statement count, subset
// check, placeholder numbering, translation) or its refusal, remembered for the next request
// with the same operation, text and schema generation. Nothing that depends on parameters is
// kept. Bounded by the memory its entries hold (texts, arenas, strings and vectors by their
// capacity), least recently used first out. Not thread-safe: each session owns one and uses
// it only under its session lock; an analysis handed out is immutable and stays valid after
// its entry leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/placeholder_normalizer.h"

namespace quorvel {

// The operations whose front ends are kept apart: their statement-count refusals differ.
enum class FrontEndOperation : std::uint8_t { Execute, Query, LogicalQuery };

using StatementFrontEnd = Result<sql::TranslatedBatch>;

class StatementFrontEndCache {
 public:
  // The bytes all entries hold together; an analysis that holds more on its own is handed
  // out but not kept. An entry holds about 0.5 KiB for a refusal, 1.5 to 5.5 KiB for a short
  // statement (64 typical ones some 130 KiB) and, for a text dense with placeholders, 60 to
  // 140 bytes a byte of its text: such a text of 2 to 4 KiB or more is not kept.
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;
  // Bounds the scan of a lookup.
  static constexpr std::size_t kMaxEntries = 64;
  // A longer text is analysed but not kept, so that no single text fills the cache.
  static constexpr std::size_t kMaxTextBytes = 16 * 1024;

  // The analysis of `sql`, as analyse_single_statement(sql, count_message) gives it.
  std::shared_ptr<const StatementFrontEnd> analyse(FrontEndOperation operation, std::string_view sql,
                                                   std::uint64_t schema_generation, std::string_view count_message);

  // Drops every entry (a closed session keeps nothing).
  void clear() noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  // The bytes the entries hold, counted as kMaxHeldBytes counts them.
  std::size_t held_bytes() const noexcept { return held_bytes_; }
  // Requests answered from an entry, since construction.
  std::uint64_t hits() const noexcept { return hits_; }

 private:
  struct Entry {
    std::size_t hash = 0;
    FrontEndOperation operation = FrontEndOperation::Execute;
    std::uint64_t schema_generation = 0;
    std::uint64_t last_use = 0;
    std::string sql;
    std::shared_ptr<const StatementFrontEnd> front_end;
    std::size_t bytes = 0;  // everything the entry holds, itself included
  };

  void remember(Entry entry);
  void forget(std::size_t index) noexcept;

  std::vector<Entry> entries_;
  std::size_t held_bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace quorvel
