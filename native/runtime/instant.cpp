/*
 * Reads the monotonic clock and does the checked arithmetic and the capped wait budget for Instant
 * and Deadline; Deadline::wait_budget hands kMaxSingleWait to Instant::until, so one sleep never
 * runs longer than that.
 */
#include "runtime/instant.h"

#include <time.h>

#include <limits>

namespace quorvel {

Instant Instant::now() noexcept {
  timespec now{};
  // CLOCK_MONOTONIC cannot fail on Linux; it is also the clock steady_clock waits use.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::optional<Instant> Instant::checked_add(Duration span) const noexcept {
  // Seconds above the int64 maximum would turn negative in the cast below, so such a span is
  // rejected before the cast.
  if (span.seconds() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  std::int64_t seconds;
  if (__builtin_add_overflow(seconds_, static_cast<std::int64_t>(span.seconds()), &seconds)) {
    return std::nullopt;
  }
  // Both parts are below one billion, so the sum fits in 32 bits and needs at most one carry:
  // 700,000,000 + 500,000,000 gives 200,000,000 and one more second.
  std::uint32_t nanos = nanos_ + span.nanos();
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(seconds, 1, &seconds)) return std::nullopt;
  }
  return Instant(seconds, nanos);
}

std::chrono::nanoseconds Instant::until(Instant later, std::chrono::nanoseconds cap) const noexcept {
  if (later <= *this) return std::chrono::nanoseconds::zero();
  // Compare whole seconds first so the nanosecond count cannot overflow.
  std::uint64_t whole = static_cast<std::uint64_t>(later.seconds_) - static_cast<std::uint64_t>(seconds_);
  auto cap_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(cap).count());
  if (whole > cap_seconds) return cap;
  // The nanosecond difference may be negative: from 5.9 s to 7.1 s it is 2 s minus 0.8 s, which is
  // 1.2 s.
  auto span = std::chrono::seconds(whole) +
              std::chrono::nanoseconds(static_cast<std::int64_t>(later.nanos_) -
                                       static_cast<std::int64_t>(nanos_));
  return span < cap ? span : cap;
}

std::chrono::nanoseconds Deadline::wait_budget() const noexcept {
  // With no deadline, the whole single-wait cap is the budget.
  if (!instant_) return kMaxSingleWait;
  return Instant::now().until(*instant_, kMaxSingleWait);
}

}  // namespace quorvel
