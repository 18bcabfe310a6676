// RequestOptions: what a caller hands over with one request: an optional deadline and the
// request's cancellation token, shared with the caller (cancelling the caller's token
// cancels the request). A plain value, built on the caller's thread before any engine work.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "runtime/cancellation_token.h"
#include "runtime/instant.h"

namespace quorvel {

struct RequestOptions {
  Deadline deadline;
  // Until a caller's token is put here, one nobody can cancel (and that costs nothing).
  CancellationToken token = CancellationToken::never_cancelled();
};

// No deadline and a fresh token nobody else holds.
RequestOptions default_request_options();
RequestOptions request_options_with_cancellation(RequestOptions options, CancellationToken token);
// Deadline = now + timeout, replacing an earlier one. InvalidArgument "request timeout must
// be greater than zero" for a zero timeout, "request timeout is too large for the monotonic
// clock" when the instant cannot be represented; the options are released either way.
Result<RequestOptions> request_options_with_timeout(RequestOptions options, Duration timeout);

// The options of one Python call, from its keyword arguments: `timeout_ms` (split into whole
// seconds and nanoseconds, so any unsigned 64-bit count fits) and `cancellation` (shared;
// absent means a token nobody can cancel). The deadline is fixed here, before the call
// releases the GIL.
Result<RequestOptions> request_options_from_call(std::optional<std::uint64_t> timeout_ms,
                                                 std::optional<CancellationToken> cancellation);

}  // namespace quorvel
