#include "sqlite/fork_safety.h"

#include <pthread.h>
#include <sqlite3.h>

namespace quorvel {

namespace {

// The unix VFS lock is taken around allocations, never the other way round.
sqlite3_mutex* vfs_lock = nullptr;
sqlite3_mutex* memory_lock = nullptr;

void take_locks() noexcept {
  sqlite3_mutex_enter(vfs_lock);
  sqlite3_mutex_enter(memory_lock);
}

void release_locks() noexcept {
  sqlite3_mutex_leave(memory_lock);
  sqlite3_mutex_leave(vfs_lock);
}

}  // namespace

void hold_sqlite_locks_across_fork() noexcept {
  static const bool registered = [] {
    vfs_lock = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
    memory_lock = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
    // Null without a thread-safe SQLite, which no connection is opened with.
    if (vfs_lock == nullptr || memory_lock == nullptr) return false;
    return pthread_atfork(take_locks, release_locks, release_locks) == 0;
  }();
  static_cast<void>(registered);
}

}  // namespace quorvel
