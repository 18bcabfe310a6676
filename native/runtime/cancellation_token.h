// CancellationToken: a shared cancelled flag. Copies share one state; cancel() from any
// thread. Waiters observe it through stop_token() (std::stop_callback runs at once when
// registered after cancellation, so no wake-up is lost).
#pragma once

#include <stop_token>

namespace quorvel {

class CancellationToken {
 public:
  CancellationToken() = default;

  // True only for the call that set the flag.
  bool cancel() noexcept { return source_.request_stop(); }
  bool is_cancelled() const noexcept { return source_.stop_requested(); }
  std::stop_token stop_token() const noexcept { return source_.get_token(); }
  bool same_as(const CancellationToken& other) const noexcept { return source_ == other.source_; }

 private:
  std::stop_source source_;
};

}  // namespace quorvel
