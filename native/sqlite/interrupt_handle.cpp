/*
 * Both calls take the mutex, so an interrupt either reaches an open handle or, after clear(), does
 * nothing.
 */
#include "sqlite/interrupt_handle.h"

#include <sqlite3.h>

namespace quorvel {

void InterruptHandle::interrupt() noexcept {
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

void InterruptHandle::clear() noexcept {
  std::lock_guard lock(mutex_);
  db_ = nullptr;
}

}  // namespace quorvel
