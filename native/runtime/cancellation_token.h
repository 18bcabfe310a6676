// CancellationToken: a shared cancelled flag. Copies share one state; cancel() from any
// thread. Waiters observe it through stop_token() (std::stop_callback runs at once when
// registered after cancellation, so no wake-up is lost); CancellationWait is that wait as a
// step for a Parker-driven wait.
#pragma once

#include <stop_token>

#include "runtime/parker.h"

namespace quorvel {

class CancellationToken {
 public:
  CancellationToken() = default;
  // A token nobody can cancel: it has no shared state, so it costs no allocation and a wait
  // on it registers nothing.
  static CancellationToken never_cancelled() noexcept { return CancellationToken(std::nostopstate); }

  // True only for the call that set the flag; that call wakes every waiter.
  bool cancel() noexcept { return source_.request_stop(); }
  bool is_cancelled() const noexcept { return source_.stop_requested(); }
  std::stop_token stop_token() const noexcept { return source_.get_token(); }
  bool same_as(const CancellationToken& other) const noexcept { return source_ == other.source_; }

 private:
  explicit CancellationToken(std::nostopstate_t) noexcept : source_(std::nostopstate) {}

  std::stop_source source_;
};

inline CancellationToken new_cancellation_token() { return CancellationToken(); }
inline bool cancel_token(CancellationToken& token) noexcept { return token.cancel(); }
inline bool is_token_cancelled(const CancellationToken& token) noexcept { return token.is_cancelled(); }

// cancellation_wait: complete once the token is cancelled, at once if it already is. The
// callback is registered before the flag is read, so a cancel in between still unparks.
// The token and the parker must outlive the wait.
class CancellationWait {
 public:
  CancellationWait(const CancellationToken& token, Parker& parker)
      : token_(token), callback_(token.stop_token(), Unpark{&parker}) {}
  CancellationWait(const CancellationWait&) = delete;
  CancellationWait& operator=(const CancellationWait&) = delete;

  bool poll() const noexcept { return token_.is_cancelled(); }

 private:
  struct Unpark {
    Parker* parker;
    void operator()() const noexcept { parker->unpark(); }
  };
  const CancellationToken& token_;
  // Its destructor waits for a callback running on another thread, so the parker is safe.
  std::stop_callback<Unpark> callback_;
};

}  // namespace quorvel
