#include "storage/read_only_statements.h"

#include <algorithm>

namespace quorvel {

bool ReadOnlyStatements::contains(std::string_view sql) noexcept {
  // Recently confirmed texts sit at the back, so search from there.
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (*it == sql) {
      std::rotate(std::prev(it.base()), it.base(), texts_.end());
      return true;
    }
  }
  return false;
}

void ReadOnlyStatements::remember(std::string_view sql) {
  if (texts_.size() >= kCapacity) texts_.erase(texts_.begin());
  texts_.emplace_back(sql);
}

}  // namespace quorvel
