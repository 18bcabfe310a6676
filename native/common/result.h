// Result<T>: either a T or an EngineError. Status is Result<void>.
// Every fallible engine path returns one of these; nothing is thrown for expected failures.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "common/engine_error.h"
#include "common/invariant.h"

namespace quorvel {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(EngineError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check_value(); return std::get<0>(state_); }
  const T& value() const& { check_value(); return std::get<0>(state_); }
  T&& value() && { check_value(); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const EngineError& error() const& { check_error(); return std::get<1>(state_); }
  EngineError&& error() && { check_error(); return std::get<1>(std::move(state_)); }

 private:
  void check_value() const {
    if (!ok()) throw InvariantFailure("result value read from an error");
  }
  void check_error() const {
    if (ok()) throw InvariantFailure("result error read from a value");
  }
  std::variant<T, EngineError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EngineError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const EngineError& error() const& { check_error(); return *error_; }
  EngineError&& error() && { check_error(); return std::move(*error_); }

 private:
  void check_error() const {
    if (ok()) throw InvariantFailure("result error read from a success");
  }
  std::optional<EngineError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace quorvel

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of a Status/Result expression from the enclosing function.
#define QV_RETURN_IF_ERROR(expr)                                  \
  do {                                                            \
    auto&& qv_status_ = (expr);                                   \
    if (!qv_status_.ok()) return std::move(qv_status_).error();   \
  } while (false)

// Declares or assigns `lhs` from a Result expression, or returns its error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
