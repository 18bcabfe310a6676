// Fatal native failures: how a C++ failure (an InvariantFailure or any other exception) is
// stopped at a C entry and raised as the binding layer's FatalNativeFailure, a
// BaseException. Its class sits in a process-wide ClassCell. Lock held throughout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <type_traits>

#include "python/binding.h"

namespace quorvel::python {

// Sets FatalNativeFailure(message) as the current exception. If that class cannot be
// created, raises SystemError with the same message instead: an entry never aborts.
void raise_fatal_failure(const char* message);

// Runs the body of a C entry so that no C++ exception reaches the interpreter; only the
// forced unwind of a thread that CPython ends goes on (see binding.h). A body returns
// a new reference or null, or 0 or -1 for slots that return int.
template <typename Body>
auto guard_entry(Body&& body) -> decltype(body()) {
  using Returned = decltype(body());
  static_assert(std::is_pointer_v<Returned> || std::is_same_v<Returned, int>);
  try {
    return body();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (const std::exception& failure) {
    raise_fatal_failure(failure.what());
  } catch (...) {
    raise_fatal_failure("unknown native failure");
  }
  if constexpr (std::is_pointer_v<Returned>) {
    return nullptr;
  } else {
    return -1;
  }
}

}  // namespace quorvel::python
