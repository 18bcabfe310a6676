// InterruptHandle: the one way another thread may reach a pooled SQLite connection, to
// interrupt its running statement. Shared by the connection and the interrupt callback a
// request holds; its mutex guards the raw handle, which close() clears before the connection
// is closed, so sqlite3_interrupt never touches a closed handle. Never held while stepping.
#pragma once

#include <mutex>

struct sqlite3;

namespace quorvel {

class InterruptHandle {
 public:
  explicit InterruptHandle(sqlite3* db) noexcept : db_(db) {}
  InterruptHandle(const InterruptHandle&) = delete;
  InterruptHandle& operator=(const InterruptHandle&) = delete;

  // Interrupts the statement running on the connection, if it is still open.
  void interrupt() noexcept;
  // Called by the owner right before it closes the connection.
  void clear() noexcept;

 private:
  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace quorvel
