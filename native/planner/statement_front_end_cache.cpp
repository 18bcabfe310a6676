/*
 * Caches the result of analyse_single_statement, keyed by operation, SQL text and schema
 * generation, with a byte estimate per entry to bound memory. analyse hashes the text and scans
 * the entries linearly. A matching entry either returns as a hit or, if it belongs to another
 * generation, is dropped before a fresh analysis, which may then be remembered. remember evicts
 * the least recently used entries by a logical clock, and forget removes an entry by swapping in
 * the last one. held_bytes_ equals the sum of the entries' bytes fields after every member call.
 */
#include "planner/statement_front_end_cache.h"

#include <functional>
#include <utility>

#include "common/held_bytes.h"
#include "planner/statement_plan.h"
#include "sql/parse_error.h"

namespace quorvel {

namespace {

// The counts a shared object carries beside it in its one allocation (make_shared).
constexpr std::size_t kSharedCountBytes = 2 * sizeof(void*);

// A refusal holds its diagnostic and, when the parse refused, the parse error.
std::size_t refusal_bytes(const EngineError& error) noexcept {
  std::size_t bytes = held_bytes(error.diagnostic());
  // Only a parse refusal adds a shared ParseError and its detail string to the count.
  if (const auto* parse = dynamic_cast<const sql::ParseError*>(error.source())) {
    bytes += kSharedCountBytes + sizeof(sql::ParseError) + held_bytes(parse->detail());
  }
  return bytes;
}

std::size_t front_end_bytes(const StatementFrontEnd& front_end) noexcept {
  const std::size_t held = front_end.ok() ? front_end->held_bytes() : refusal_bytes(front_end.error());
  return kSharedCountBytes + sizeof(StatementFrontEnd) + held;
}

}  // namespace

std::shared_ptr<const StatementFrontEnd> StatementFrontEndCache::analyse(FrontEndOperation operation,
                                                                          std::string_view sql,
                                                                          std::uint64_t schema_generation,
                                                                          std::string_view count_message) {
  // The hash only speeds up the scan. A hit still needs an equal operation and equal text.
  const std::size_t hash = std::hash<std::string_view>{}(sql);
  // The clock advances on every call, hit or miss, so last_use orders entries by recency.
  ++clock_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (entry.hash != hash || entry.operation != operation || entry.sql != sql) continue;
    if (entry.schema_generation == schema_generation) {
      entry.last_use = clock_;
      ++hits_;
      return entry.front_end;
    }
    // A miss never leaves two entries with the same operation and text. The loop can therefore
    // stop here, and must, since forget moved another entry into slot i.
    forget(i);  // analysed under another schema generation
    break;
  }
  // Refusals are cached like successes, because the stored Result may hold an error.
  auto front_end = std::make_shared<const StatementFrontEnd>(analyse_single_statement(sql, count_message));
  if (sql.size() <= kMaxTextBytes) {
    Entry entry{hash, operation, schema_generation, clock_, std::string(sql), front_end};
    entry.bytes = sizeof(Entry) + quorvel::held_bytes(entry.sql) + front_end_bytes(*front_end);
    // An analysis larger than the whole budget is returned but never stored, so remember never
    // empties the cache for one entry.
    if (entry.bytes <= kMaxHeldBytes) remember(std::move(entry));
  }
  return front_end;
}

void StatementFrontEndCache::clear() noexcept {
  entries_.clear();
  held_bytes_ = 0;
}

void StatementFrontEndCache::remember(Entry entry) {
  while (!entries_.empty() &&
         (entries_.size() >= kMaxEntries || held_bytes_ + entry.bytes > kMaxHeldBytes)) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].last_use < entries_[oldest].last_use) oldest = i;
    }
    forget(oldest);
  }
  held_bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
}

void StatementFrontEndCache::forget(std::size_t index) noexcept {
  held_bytes_ -= entries_[index].bytes;
  // Swap-and-pop removal is O(1). Entry order means nothing, since recency lives in last_use.
  if (index + 1 != entries_.size()) entries_[index] = std::move(entries_.back());
  entries_.pop_back();
}

}  // namespace quorvel
