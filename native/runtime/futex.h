// Futex: the kernel's wait-on-address for one 32-bit word of this process (Linux futex(2),
// private). A wait sleeps only while the word still holds the expected value; it may also
// end early or spuriously, so every waiter re-checks its own condition. A wake may reach an
// address whose owner is already gone: it then wakes nobody, or wakes a waiter that now
// uses that memory spuriously, which that waiter tolerates like any spurious wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, for at most `timeout` (which must be positive).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept;
// Wakes one thread sleeping on the word at `address`; its owner may be gone by now.
void futex_wake_one(const void* address) noexcept;

}  // namespace quorvel
