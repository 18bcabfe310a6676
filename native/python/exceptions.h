// The 29 exception classes of _quorvel: QuorvelError, four categories and one leaf class
// per ErrorKind. Each class object is created once per process (with its bases first) in
// its own ClassCell and shared by every module object. Called with the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "common/error_kind.h"

namespace quorvel::python {

// Registration order; also the order of the classes in the module's __all__.
enum class ExceptionClass : std::uint8_t {
  QuorvelError,
  DataError,
  OperationalError,
  IntegrityError,
  ProgrammingError,
  InvalidArgumentError,
  NumericOutOfRangeError,
  InvalidTextEncodingError,
  InvalidQueryError,
  UnsupportedError,
  FailedPreconditionError,
  TypeMismatchError,
  ConstraintViolationError,
  UniqueViolationError,
  NotNullViolationError,
  ForeignKeyViolationError,
  CheckViolationError,
  PermissionDeniedError,
  ReadOnlyError,
  BusyError,
  CancelledError,
  DeadlineExceededError,
  LimitExceededError,
  ShuttingDownError,
  StorageFullError,
  OutOfMemoryError,
  StorageUnavailableError,
  DataCorruptionError,
  InternalError,
};

inline constexpr int kExceptionClassCount = 29;

// The class object as a borrowed reference (it lives for the whole process). A class the
// host cannot create throws InvariantFailure "Failed to initialize new exception type.".
PyObject* exception_class(ExceptionClass which);

// The one class an engine error of this kind is raised as.
ExceptionClass exception_class_for(ErrorKind kind) noexcept;

// Creates all classes, sets their own `code` and `retryable`, and adds them to the module
// in registration order. False with a Python error set on failure.
bool register_exceptions(PyObject* module);

}  // namespace quorvel::python
