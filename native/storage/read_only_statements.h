// ReadOnlyStatements: the statement texts that the enforcing preparation of the
// foreign-owner write check found unable to write on one pooled connection. The connection
// lives within one schema generation (it is closed once that changes, and after any
// restricted action such as a temporary table), so a text's verdict there stays true, and a
// later request of another owner with the same text skips the preparation. Owned by its
// PooledConnection and used only by the thread holding the connection's lease; no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class ReadOnlyStatements {
 public:
  // Enough for the distinct reads a session repeats; the least recently confirmed text is
  // forgotten first, and a forgotten one is only checked again.
  static constexpr std::size_t kCapacity = 32;

  // Whether `sql` was found read-only here; a hit becomes the most recently confirmed.
  bool contains(std::string_view sql) noexcept;
  void remember(std::string_view sql);
  std::size_t size() const noexcept { return texts_.size(); }

 private:
  std::vector<std::string> texts_;  // least recently confirmed first
};

}  // namespace quorvel
