#include "runtime/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace quorvel {

namespace {

std::atomic<std::uint64_t> generation{0};

// Runs in the child, on its only thread, before fork() returns there.
void enter_child_process() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
  // Anything that records a generation calls this first, so no fork it could be carried
  // across comes before the registration.
  static const bool registered = pthread_atfork(nullptr, nullptr, enter_child_process) == 0;
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace quorvel
