/*
 * Caches whether the machine has more than one CPU and keeps each thread's mark that it just woke
 * a pool thread.
 */
#include "runtime/spin_wait.h"

#include <thread>
#include <utility>

namespace quorvel {

namespace {

thread_local bool woke_pool_thread = false;

}  // namespace

bool spinning_can_help() noexcept {
  // When the count is unknown it is zero, which counts as one CPU.
  static const bool several_cpus = std::thread::hardware_concurrency() > 1;
  return several_cpus;
}

void note_woken_pool_thread() noexcept { woke_pool_thread = true; }

bool take_woken_pool_thread() noexcept { return std::exchange(woke_pool_thread, false); }

}  // namespace quorvel
