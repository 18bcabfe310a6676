// The native operation frame: a member's converted arguments go into one native operation
// that runs with the interpreter lock released, drives one engine operation to completion
// on the calling thread, and comes back as a value or a raised Python exception. Between the
// release and the re-take no Python object is created, read or released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "control/request_options.h"
#include "python/binding.h"
#include "python/binding_result.h"
#include "python/signal_check.h"
#include "runtime/wait_check.h"

namespace quorvel::python {

template <typename Outcome>
struct NativeValue;
template <typename T>
struct NativeValue<BindingResult<T>> {
  using type = T;
};

// run_native_call: runs `operation` (returning BindingResult<T>) without the interpreter
// lock. Its value, or none with the Python exception set: a BindingError is raised by its
// class, and a C++ failure inside the operation as InternalError "Quorvel native operation
// panicked" (its payload is dropped unread). On the main thread, signal handlers run while
// the operation waits (SignalCheck); the exception one raises is raised instead.
template <typename Operation>
auto run_native_call(Operation&& operation)
    -> std::optional<typename NativeValue<std::invoke_result_t<Operation&>>::type> {
  using Outcome = std::invoke_result_t<Operation&>;
  std::optional<Outcome> outcome;
  PyThreadState* released = nullptr;
  std::optional<SignalCheck> signals;
  if (runs_signal_handlers()) signals.emplace(released);
  released = PyEval_SaveThread();
  {
    std::optional<ScopedWaitCheck> installed;
    if (signals) installed.emplace(*signals);
    try {
      outcome.emplace(operation());
    } catch (const ForcedUnwind&) {
      throw;  // the thread is ending; it holds no lock to take back
    } catch (...) {
      outcome.emplace(BindingError{BindingError::NativeFault{}});
    }
    // A handler's exception replaces the outcome, which is dropped here, without the lock.
    if (signals && signals->interrupted()) outcome.reset();
  }
  PyEval_RestoreThread(released);  // may end the thread (see binding.h)
  if (!outcome) {
    signals->raise_pending();
    return std::nullopt;
  }
  if (outcome->ok()) return std::move(*outcome).value();
  raise_binding_error(std::move(*outcome).error()).raise();
  return std::nullopt;
}

// build_request_options: the options of one request from its `timeout_ms` and
// `cancellation` arguments, with the deadline fixed now, before the lock is released.
// None with InvalidArgumentError set for a zero timeout or one past the monotonic clock.
std::optional<RequestOptions> build_request_options(std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<CancellationToken> cancellation);

}  // namespace quorvel::python
