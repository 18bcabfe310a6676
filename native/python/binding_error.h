// Error conversion of the Python layer. BindingError collects what a native operation can
// fail with; PendingPythonError names an exception class and its message without making
// any Python object, so both are built and moved freely without the interpreter lock.
// Only PendingPythonError::raise touches the interpreter, with the lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>
#include <variant>

#include "common/engine_error.h"
#include "python/exceptions.h"

namespace quorvel::python {

class PendingPythonError {
 public:
  PendingPythonError(ExceptionClass exception_class, std::string message) noexcept
      : exception_class_(exception_class), message_(std::move(message)) {}

  ExceptionClass exception_class() const noexcept { return exception_class_; }
  const std::string& message() const noexcept { return message_; }

  // Sets the exception (instance = class(message)) as the current Python error and
  // returns null, for a C entry to return.
  PyObject* raise() const;

 private:
  ExceptionClass exception_class_;
  std::string message_;
};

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

// The exception a BindingError is raised as: an engine error by its kind with exactly its
// diagnostic (the source is dropped), Closed as FailedPreconditionError "Quorvel {word} is
// closed", Internal and NativeFault as InternalError.
PendingPythonError raise_binding_error(BindingError error);

}  // namespace quorvel::python
