// Duration, Instant and Deadline: monotonic time (CLOCK_MONOTONIC) with 64-bit seconds, so
// any timeout a caller can pass (an unsigned 64-bit millisecond count) converts exactly and
// its addition is a checked operation. Plain values without shared state. A single wait is
// never longer than kMaxSingleWait; waiters loop and re-check.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace quorvel {

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::chrono::hours kMaxSingleWait{1};

class Duration {
 public:
  constexpr Duration() = default;
  // A nanosecond part of a second or more carries into the seconds (saturating).
  constexpr Duration(std::uint64_t seconds, std::uint32_t nanos) noexcept
      : seconds_(seconds), nanos_(nanos) {
    if (nanos_ >= kNanosPerSecond) {
      std::uint64_t carry = nanos_ / kNanosPerSecond;
      nanos_ %= kNanosPerSecond;
      seconds_ = seconds_ > UINT64_MAX - carry ? UINT64_MAX : seconds_ + carry;
    }
  }
  static constexpr Duration from_millis(std::uint64_t millis) noexcept {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U};
  }
  // Negative spans count as zero.
  static constexpr Duration from_chrono(std::chrono::nanoseconds span) noexcept {
    if (span.count() <= 0) return {};
    auto count = static_cast<std::uint64_t>(span.count());
    return {count / kNanosPerSecond, static_cast<std::uint32_t>(count % kNanosPerSecond)};
  }

  constexpr std::uint64_t seconds() const noexcept { return seconds_; }
  constexpr std::uint32_t nanos() const noexcept { return nanos_; }
  constexpr bool is_zero() const noexcept { return seconds_ == 0 && nanos_ == 0; }

 private:
  std::uint64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

class Instant {
 public:
  constexpr Instant(std::int64_t seconds, std::uint32_t nanos) noexcept
      : seconds_(seconds), nanos_(nanos) {}

  static Instant now() noexcept;

  // None when the sum is past the clock's range.
  std::optional<Instant> checked_add(Duration span) const noexcept;
  // Time from this instant until `later`: zero when `later` is not after it, at most `cap`.
  std::chrono::nanoseconds until(Instant later, std::chrono::nanoseconds cap) const noexcept;

  constexpr std::int64_t seconds() const noexcept { return seconds_; }
  constexpr std::uint32_t nanos() const noexcept { return nanos_; }
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  std::int64_t seconds_;
  std::uint32_t nanos_;
};

// An optional instant; an absent one is never reached.
class Deadline {
 public:
  constexpr Deadline() = default;
  static constexpr Deadline never() noexcept { return {}; }
  static constexpr Deadline at(Instant instant) noexcept { return Deadline(instant); }

  constexpr const std::optional<Instant>& instant() const noexcept { return instant_; }
  constexpr bool is_never() const noexcept { return !instant_.has_value(); }
  // Reached when `now` is equal to the instant or later.
  constexpr bool reached(Instant now) const noexcept { return instant_ && now >= *instant_; }
  bool reached() const noexcept { return instant_ && Instant::now() >= *instant_; }
  // How long one wait may block from now: zero once reached, never more than kMaxSingleWait.
  std::chrono::nanoseconds wait_budget() const noexcept;

  friend constexpr bool operator==(const Deadline&, const Deadline&) = default;

 private:
  constexpr explicit Deadline(Instant instant) noexcept : instant_(instant) {}
  std::optional<Instant> instant_;
};

}  // namespace quorvel
