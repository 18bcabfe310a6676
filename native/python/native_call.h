// The native operation frame: how a member's C entry meets native code and comes back.
// Its converted arguments go into one native operation that runs with the interpreter lock
// released, drives one engine operation to completion on the calling thread, and comes
// back as a value or a raised Python exception; between the release and the re-take no
// Python object is created, read or released. Around it: the entry guard that stops every
// C++ failure, the error values a native step returns, the locks and process check of the
// native handles Python objects hold, and the signal check of the main thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/engine_error.h"
#include "common/invariant.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "control/request_options.h"
#include "python/binding.h"
#include "python/exceptions.h"
#include "runtime/fork_generation.h"
#include "runtime/wait_check.h"

namespace quorvel::python {

// ---- The C entry ----

// Sets the binding layer's FatalNativeFailure(message), a BaseException kept in a
// process-wide ClassCell, as the current exception. If that class cannot be created,
// raises SystemError with the same message instead: an entry never aborts.
void raise_fatal_failure(const char* message);

// Runs the body of a C entry so that no C++ exception (an InvariantFailure or any other)
// reaches the interpreter: it is raised as FatalNativeFailure. Only the forced unwind of a
// thread that CPython ends goes on (see binding.h). A body returns a new reference or null,
// or 0 or -1 for slots that return int. With the interpreter lock held.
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

// ---- Errors and results ----

// Sets `exception_class`(message) as the current Python error and returns null, for a C
// entry to return. With the interpreter lock held.
PyObject* raise_python_error(ExceptionClass exception_class, std::string_view message);

// What a native step of the Python layer can fail with. Makes no Python object, so it is
// built and moved freely without the interpreter lock.
struct BindingError {
  // An object already closed; the word is "database", "session" or "cursor".
  struct Closed {
    const char* object_word;
  };
  // A fault of the binding, in its own words.
  struct Internal {
    std::string message;
  };
  // A native operation that ended in a fatal failure; its payload is dropped.
  struct NativeFault {};

  std::variant<EngineError, Closed, Internal, NativeFault> detail;

  static BindingError closed(const char* object_word) { return {Closed{object_word}}; }
  static BindingError poisoned_handle() { return {Internal{"a native handle lock was poisoned"}}; }
  // A database or session handle used in a child of the process that opened it.
  static BindingError opened_in_another_process() {
    return {EngineError::failed_precondition(
        "this database handle was opened in another process; open the database again in this process")};
  }
};

// Raises a BindingError and returns null: an engine error by its kind with exactly its
// diagnostic (the source is dropped), Closed as FailedPreconditionError "Quorvel {word} is
// closed", Internal and NativeFault as InternalError. With the interpreter lock held.
PyObject* raise_binding_error(BindingError error);

// BindingResult<T>: the value of a native step of the Python layer, or the BindingError it
// failed with. A plain value: built and moved freely without the interpreter lock; only
// raising its error (raise_binding_error) needs the lock.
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

// ---- Native handles ----

// The lock of a native handle held by a Python object (a database's or session's engine
// handle, a cursor's rows): a PoisonableMutex that is never held across engine work or
// while the interpreter lock is being taken. A poisoned one is the binding's own failure.
using HandleGuard = PoisonableMutex::Guard;

// The held lock, or InternalError "a native handle lock was poisoned".
inline BindingResult<HandleGuard> lock_handle(PoisonableMutex& mutex) {
  Result<HandleGuard> guard = mutex.lock();
  if (!guard.ok()) return BindingError::poisoned_handle();
  return std::move(guard).value();
}

// HandleProcess: the process a Database's or Session's native handle was opened in. In a
// child of fork() the handle's engine belongs to the parent: its threads do not exist there
// and its locks may be held forever, so the child never uses, locks or releases it. Closing
// it there only marks it closed in that process. Lock-free; shared by the object's callers.
class HandleProcess {
 public:
  HandleProcess() noexcept : generation_(fork_generation()) {}
  HandleProcess(const HandleProcess&) = delete;
  HandleProcess& operator=(const HandleProcess&) = delete;

  bool is_current() const noexcept { return generation_ == fork_generation(); }
  // In another process: marks the handle closed there; true for the first call.
  bool abandon() noexcept { return !abandoned_.exchange(true, std::memory_order_relaxed); }
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t generation_;
  std::atomic<bool> abandoned_{false};
};

// ---- Signals during a native call ----

// SignalCheck: lets Python's signal handlers run while a native operation blocks the
// interpreter's main thread, the only thread that runs them. Once the operation has slept
// in its waits for kSignalCheckInterval, it takes the interpreter lock back at that
// interval and runs the pending handlers. A handler that raises (KeyboardInterrupt on
// Ctrl-C) ends the operation as a cancelled request would, the work handed to other threads
// having ended, and its exception is raised in place of the outcome; a handler that returns
// leaves the operation running (an open included: a raising handler cancels its wait for the
// root's admitted operations). While the handlers run, the thread's requests count as
// suspended beneath them: a handler's close of their engine cancels them instead of waiting,
// and a handler's request on their session, or a call that would wait for what they hold, is
// refused. Lives on the calling thread's stack for one native call.
inline constexpr Duration kSignalCheckInterval = Duration::from_millis(100);

// True on the main thread of the main interpreter. With the interpreter lock held.
bool runs_signal_handlers();

class SignalCheck final : public WaitCheck {
 public:
  // `released` is the thread state the native call saved when it released the lock; the
  // check takes the lock back with it and stores the state of the next release there.
  explicit SignalCheck(PyThreadState*& released) noexcept
      : WaitCheck(kSignalCheckInterval), released_(released) {}

  // With the lock held, after the operation: true when a handler raised, its exception
  // then being the current Python error.
  bool raise_pending() noexcept;

 private:
  // Takes the lock back (which may end the thread at interpreter exit: see binding.h)
  // and runs the pending handlers. Holds no Python reference the unwind would release.
  bool check() override;

  PyThreadState*& released_;
  // The exception a handler raised, owned until raise_pending hands it over.
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// ---- The native call ----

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
  raise_binding_error(std::move(*outcome).error());
  return std::nullopt;
}

// build_request_options: the options of one request from its `timeout_ms` and
// `cancellation` arguments, with the deadline fixed now, before the lock is released.
// None with InvalidArgumentError set for a zero timeout or one past the monotonic clock.
std::optional<RequestOptions> build_request_options(std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<CancellationToken> cancellation);

}  // namespace quorvel::python
