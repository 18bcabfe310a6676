#include "planner/statement_front_end_cache.h"

#include <functional>
#include <utility>

#include "planner/statement_plan.h"

namespace quorvel {

std::shared_ptr<const StatementFrontEnd> StatementFrontEndCache::analyse(FrontEndOperation operation,
                                                                          std::string_view sql,
                                                                          std::uint64_t schema_generation,
                                                                          std::string_view count_message) {
  const std::size_t hash = std::hash<std::string_view>{}(sql);
  ++clock_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (entry.hash != hash || entry.operation != operation || entry.sql != sql) continue;
    if (entry.schema_generation == schema_generation) {
      entry.last_use = clock_;
      ++hits_;
      return entry.front_end;
    }
    forget(i);  // analysed under another schema generation
    break;
  }
  auto front_end = std::make_shared<const StatementFrontEnd>(analyse_single_statement(sql, count_message));
  if (sql.size() <= kMaxTextBytes) {
    remember(Entry{hash, operation, schema_generation, clock_, std::string(sql), front_end});
  }
  return front_end;
}

void StatementFrontEndCache::clear() noexcept {
  entries_.clear();
  text_bytes_ = 0;
}

void StatementFrontEndCache::remember(Entry entry) {
  while (!entries_.empty() &&
         (entries_.size() >= kMaxEntries || text_bytes_ + entry.sql.size() > kMaxTextBytes)) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].last_use < entries_[oldest].last_use) oldest = i;
    }
    forget(oldest);
  }
  const std::size_t bytes = entry.sql.size();
  entries_.push_back(std::move(entry));
  text_bytes_ += bytes;
}

void StatementFrontEndCache::forget(std::size_t index) noexcept {
  text_bytes_ -= entries_[index].sql.size();
  if (index + 1 != entries_.size()) entries_[index] = std::move(entries_.back());
  entries_.pop_back();
}

}  // namespace quorvel
