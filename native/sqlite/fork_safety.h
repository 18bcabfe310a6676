// SQLite's process-wide locks across fork(): a thread holding one while another thread
// forks would leave it held forever in the child, whose SQLite calls would then wait for
// it. The lock of SQLite's memory statistics guards every allocation and the unix VFS lock
// every file open and close, so the forking thread takes both first (in SQLite's own
// nesting order) and releases them on both sides. Registered once, by the first connection
// open; the locks are SQLite's static mutexes.
#pragma once

namespace quorvel {

void hold_sqlite_locks_across_fork() noexcept;

}  // namespace quorvel
