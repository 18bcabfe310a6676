/*
 * Builds the binding's exception hierarchy from one table whose rows follow ExceptionClass order,
 * so an enum value is at once a table row and a cell index. exception_class creates a class lazily
 * and first asks for its base, so asking for any leaf creates the whole chain above it.
 * register_exceptions walks the rows in order, sets each class's code and retryable attributes and
 * exports it under its short name. exception_class_for maps an engine ErrorKind to its leaf class
 * through a second table.
 */
#include "python/exceptions.h"

#include <array>
#include <string>

#include "common/invariant.h"
#include "python/binding.h"

namespace quorvel::python {
namespace {

// sizeof counts the terminating NUL, hence the minus one: 17, so dotted_name + 17 turns
// "quorvel._quorvel.BusyError" into "BusyError".
constexpr std::size_t kDottedPrefixLength = sizeof("quorvel._quorvel.") - 1;

struct ExceptionSpec {
  const char* dotted_name;
  int base;  // index of the base class in this table; -1 for the host's Exception
  const char* code;
  bool retryable;
};

// Row indices of the classes used as bases; kConstraint is the row of ConstraintViolationError,
// the base of the four violation leaves.
constexpr int kRoot = 0;
constexpr int kData = 1;
constexpr int kOperational = 2;
constexpr int kIntegrity = 3;
constexpr int kProgramming = 4;
constexpr int kConstraint = 12;

// Each base names a lower row. UniqueViolationError (row 13) names row 12, whose base is row 3,
// whose base is row 0, built on the host's Exception. Only BusyError is marked retryable.
constexpr std::array<ExceptionSpec, kExceptionClassCount> kExceptionSpecs{{
    {"quorvel._quorvel.QuorvelError", -1, "quorvel_error", false},
    {"quorvel._quorvel.DataError", kRoot, "quorvel_error", false},
    {"quorvel._quorvel.OperationalError", kRoot, "quorvel_error", false},
    {"quorvel._quorvel.IntegrityError", kRoot, "quorvel_error", false},
    {"quorvel._quorvel.ProgrammingError", kRoot, "quorvel_error", false},
    {"quorvel._quorvel.InvalidArgumentError", kProgramming, "invalid_argument", false},
    {"quorvel._quorvel.NumericOutOfRangeError", kData, "numeric_out_of_range", false},
    {"quorvel._quorvel.InvalidTextEncodingError", kData, "invalid_text_encoding", false},
    {"quorvel._quorvel.InvalidQueryError", kProgramming, "invalid_query", false},
    {"quorvel._quorvel.UnsupportedError", kProgramming, "unsupported", false},
    {"quorvel._quorvel.FailedPreconditionError", kOperational, "failed_precondition", false},
    {"quorvel._quorvel.TypeMismatchError", kData, "type_mismatch", false},
    {"quorvel._quorvel.ConstraintViolationError", kIntegrity, "constraint_violation", false},
    {"quorvel._quorvel.UniqueViolationError", kConstraint, "unique_violation", false},
    {"quorvel._quorvel.NotNullViolationError", kConstraint, "not_null_violation", false},
    {"quorvel._quorvel.ForeignKeyViolationError", kConstraint, "foreign_key_violation", false},
    {"quorvel._quorvel.CheckViolationError", kConstraint, "check_violation", false},
    {"quorvel._quorvel.PermissionDeniedError", kOperational, "permission_denied", false},
    {"quorvel._quorvel.ReadOnlyError", kOperational, "read_only", false},
    {"quorvel._quorvel.BusyError", kOperational, "busy", true},
    {"quorvel._quorvel.CancelledError", kOperational, "cancelled", false},
    {"quorvel._quorvel.DeadlineExceededError", kOperational, "deadline_exceeded", false},
    {"quorvel._quorvel.LimitExceededError", kOperational, "limit_exceeded", false},
    {"quorvel._quorvel.ShuttingDownError", kOperational, "shutting_down", false},
    {"quorvel._quorvel.StorageFullError", kOperational, "storage_full", false},
    {"quorvel._quorvel.OutOfMemoryError", kOperational, "out_of_memory", false},
    {"quorvel._quorvel.StorageUnavailableError", kOperational, "storage_unavailable", false},
    {"quorvel._quorvel.DataCorruptionError", kOperational, "data_corruption", false},
    {"quorvel._quorvel.InternalError", kOperational, "internal", false},
}};

// Indexed by ErrorKind code; every kind has exactly one class.
constexpr std::array<ExceptionClass, kErrorKindCount> kKindClasses{{
    ExceptionClass::InvalidArgumentError,     ExceptionClass::NumericOutOfRangeError,
    ExceptionClass::InvalidTextEncodingError, ExceptionClass::InvalidQueryError,
    ExceptionClass::UnsupportedError,         ExceptionClass::FailedPreconditionError,
    ExceptionClass::TypeMismatchError,        ExceptionClass::ConstraintViolationError,
    ExceptionClass::UniqueViolationError,     ExceptionClass::NotNullViolationError,
    ExceptionClass::ForeignKeyViolationError, ExceptionClass::CheckViolationError,
    ExceptionClass::PermissionDeniedError,    ExceptionClass::ReadOnlyError,
    ExceptionClass::BusyError,                ExceptionClass::CancelledError,
    ExceptionClass::DeadlineExceededError,    ExceptionClass::LimitExceededError,
    ExceptionClass::ShuttingDownError,        ExceptionClass::StorageFullError,
    ExceptionClass::OutOfMemoryError,         ExceptionClass::StorageUnavailableError,
    ExceptionClass::DataCorruptionError,      ExceptionClass::InternalError,
}};

// constinit makes the cells constant-initialized before any dynamic initialization runs, so no
// static initialization order can reach an unset cell.
constinit std::array<ClassCell, kExceptionClassCount> exception_cells;

// "TypeName: message" of the current Python error, which is cleared.
std::string take_python_error_text() {
  // PyErr_Fetch hands over new references and clears the error indicator; the PyRefs below own
  // them and release them on return.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref(type);
  PyRef value_ref(value);
  PyRef traceback_ref(traceback);
  // The fetched type is a class object, so its tp_name gives the name; with no pending error the
  // text is just "unknown".
  std::string text = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "unknown";
  if (value != nullptr) {
    PyRef shown(PyObject_Str(value));
    const char* utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    if (utf8 != nullptr) text.append(": ").append(utf8);
    // PyObject_Str or PyUnicode_AsUTF8 may have failed and set a new error. Clearing it leaves no
    // error behind, and the text then carries only the type name.
    PyErr_Clear();
  }
  return text;
}

PyObject* create_exception_type(int index) {
  const ExceptionSpec& spec = kExceptionSpecs[index];
  // Asking for the base through exception_class creates it first when it does not exist yet, so
  // creation follows the base chain rather than row order.
  PyObject* base = spec.base < 0 ? PyExc_Exception
                                 : exception_class(static_cast<ExceptionClass>(spec.base));
  PyObject* created = PyErr_NewExceptionWithDoc(spec.dotted_name, nullptr, base, nullptr);
  if (created == nullptr) {
    // The host's own error text is appended, so the failure message also says why creation was
    // refused.
    throw InvariantFailure("Failed to initialize new exception type.: " +
                           take_python_error_text());
  }
  return created;
}

}  // namespace

PyObject* exception_class(ExceptionClass which) {
  const int index = static_cast<int>(which);
  // The cell runs the factory on its first get and returns the same class object on each later
  // call.
  return exception_cells[index].get([index] { return create_exception_type(index); });
}

ExceptionClass exception_class_for(ErrorKind kind) noexcept {
  // The array is indexed by the numeric ErrorKind value, so its entries must stay in ErrorKind
  // order.
  return kKindClasses[static_cast<std::size_t>(kind)];
}

bool register_exceptions(PyObject* module) {
  for (int index = 0; index < kExceptionClassCount; ++index) {
    const ExceptionSpec& spec = kExceptionSpecs[index];
    // Walking the rows in order fixes the order in which the short names are appended to __all__.
    PyObject* created = exception_class(static_cast<ExceptionClass>(index));
    PyRef code(PyUnicode_FromString(spec.code));
    // code and retryable are set on every class itself, so a subclass never inherits its base's
    // values: UniqueViolationError reads "unique_violation", not "constraint_violation".
    if (!code || PyObject_SetAttrString(created, "code", code.get()) < 0) return false;
    if (PyObject_SetAttrString(created, "retryable", spec.retryable ? Py_True : Py_False) < 0) {
      return false;
    }
    if (!export_to_module(module, spec.dotted_name + kDottedPrefixLength, created)) return false;
  }
  return true;
}

}  // namespace quorvel::python
