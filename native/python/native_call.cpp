#include "python/native_call.h"

namespace quorvel::python {

std::optional<RequestOptions> build_request_options(std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<CancellationToken> cancellation) {
  Result<RequestOptions> options = request_options_from_call(timeout_ms, std::move(cancellation));
  if (options.ok()) return std::move(options).value();
  raise_binding_error({std::move(options).error()}).raise();
  return std::nullopt;
}

}  // namespace quorvel::python
