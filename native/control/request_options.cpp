/*
 * Builds the per-call request options: a deadline and a cancellation token. A timeout is turned
 * into an absolute monotonic deadline once, when the options are built. It is rejected when zero
 * or beyond the clock's range.
 */
#include "control/request_options.h"

namespace quorvel {

RequestOptions default_request_options() { return RequestOptions{Deadline::never(), CancellationToken()}; }

RequestOptions request_options_with_cancellation(RequestOptions options, CancellationToken token) {
  options.token = std::move(token);
  return options;
}

Result<RequestOptions> request_options_with_timeout(RequestOptions options, Duration timeout) {
  // A timeout_ms of 0 from request_options_from_call arrives here and is rejected.
  if (timeout.is_zero()) {
    return EngineError::invalid_argument("request timeout must be greater than zero");
  }
  std::optional<Instant> deadline = Instant::now().checked_add(timeout);
  if (!deadline) {
    return EngineError::invalid_argument("request timeout is too large for the monotonic clock");
  }
  options.deadline = Deadline::at(*deadline);
  return options;
}

Result<RequestOptions> request_options_from_call(std::optional<std::uint64_t> timeout_ms,
                                                 std::optional<CancellationToken> cancellation) {
  // Without the caller's token nobody else could ever cancel the request's own.
  RequestOptions options{Deadline::never(),
                         cancellation ? std::move(*cancellation) : CancellationToken::never_cancelled()};
  // With no timeout the deadline stays never; begin_engine_request may still apply the engine's
  // configured timeout.
  if (!timeout_ms) return options;
  return request_options_with_timeout(std::move(options), Duration::from_millis(*timeout_ms));
}

}  // namespace quorvel
