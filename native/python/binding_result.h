// BindingResult<T>: the value of a native step of the Python layer, or the BindingError it
// failed with. A plain value: built and moved freely without the interpreter lock; only
// raising its error (raise_binding_error(...).raise()) needs the lock.
#pragma once

#include <utility>
#include <variant>

#include "common/invariant.h"
#include "common/result.h"
#include "python/binding_error.h"

namespace quorvel::python {

template <typename T>
class [[nodiscard]] BindingResult {
 public:
  BindingResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  BindingResult(BindingError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  BindingResult(EngineError error) : state_(std::in_place_index<1>, BindingError{std::move(error)}) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }

  T& value() & {
    if (!ok()) throw InvariantFailure("binding result value read from an error");
    return std::get<0>(state_);
  }
  T&& value() && { return std::move(value()); }
  BindingError&& error() && {
    if (ok()) throw InvariantFailure("binding result error read from a value");
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, BindingError> state_;
};

// An engine Result as a BindingResult: its error becomes BindingError's engine detail.
template <typename T>
BindingResult<T> from_engine(Result<T>&& result) {
  if (!result.ok()) return std::move(result).error();
  return std::move(result).value();
}

inline BindingResult<std::monostate> from_engine(Status&& status) {
  if (!status.ok()) return std::move(status).error();
  return std::monostate{};
}

}  // namespace quorvel::python
