// Checks on Result and Status values shared by the native test suites: unwrapping a result a
// test relies on, and expecting an error of one kind with one exact diagnostic. Stateless.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace quorvel::test_support {

// Unwraps a result the test relies on, failing loudly with the error's debug text.
template <typename T>
T must(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().debug());
  return std::move(result).value();
}
inline void must(Status status) {
  if (!status.ok()) throw std::runtime_error(status.error().debug());
}

// Succeeds for an error of `kind` whose diagnostic is `message` (a Result or a Status).
template <typename R>
::testing::AssertionResult fails_with(const R& result, ErrorKind kind, std::string_view message) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded; expected \"" << message << "\"";
  const EngineError& error = result.error();
  if (error.kind() != kind || error.diagnostic() != message) {
    return ::testing::AssertionFailure()
           << "got " << error_kind_name(error.kind()) << " \"" << error.diagnostic() << "\"; expected "
           << error_kind_name(kind) << " \"" << message << "\"";
  }
  return ::testing::AssertionSuccess();
}

template <typename R>
::testing::AssertionResult is_ok(const R& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().debug();
}

// For a Result or a Status.
template <typename R>
void expect_error(const R& result, ErrorKind kind, std::string_view message) {
  EXPECT_TRUE(fails_with(result, kind, message));
}

}  // namespace quorvel::test_support
