/*
 * Converts values between Python objects and the engine's SqlValue, in both directions.
 * read_params_argument checks the parameters argument and copies it into a tuple, then
 * params_from_python converts each item through param_from_python. param_from_python tries exact
 * built-in types first, then their subclasses and memoryview, and leaves everything else to the
 * decimal.Decimal rule or a type error. value_to_python maps each SqlValue tag back to a Python
 * object. All of this calls the Python C API, so it needs the interpreter lock. A failure comes
 * back as false or null, with the failing step's Python error.
 */
#include "python/value_conversion.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "python/binding.h"
#include "python/native_call.h"
#include "sqlite/statement_execution.h"

namespace quorvel::python {
namespace {

constexpr char kIntegerRange[] = "SQL integer parameters must be between -2^63 and 2^64-1";
constexpr char kNonFiniteDecimal[] = "non-finite Decimal values have no lossless SQL representation";

// collections.abc.Sequence, looked up once per process and kept.
constinit ClassCell sequence_class_cell;

// The class is returned as a borrowed pointer, which is how read_params_argument uses it. A null
// result carries the error from the import or the attribute lookup.
PyObject* sequence_class() {
  return sequence_class_cell.get([]() -> PyObject* {
    PyRef module(PyImport_ImportModule("collections.abc"));
    return module ? PyObject_GetAttrString(module.get(), "Sequence") : nullptr;
  });
}

constinit InternedText decimal_module_name("decimal");
constinit InternedText decimal_class_name("Decimal");

// decimal.Decimal, looked up at each use through the interpreter's module cache, so a
// program that replaces the module or its class later is followed, and a failed import
// is raised. A new reference, or null with the Python error set.
PyRef decimal_class() {
  PyObject* module_name = decimal_module_name.get();
  PyObject* class_name = decimal_class_name.get();
  if (module_name == nullptr || class_name == nullptr) return PyRef();
  PyRef module(PyImport_Import(module_name));
  return module ? PyRef(PyObject_GetAttr(module.get(), class_name)) : PyRef();
}

bool raise_as(ExceptionClass exception_class, std::string_view message) {
  raise_python_error(exception_class, message);
  return false;
}

bool integer_from_python(PyObject* value, SqlValue& out) {
  // An int outside the signed 64-bit range sets overflow to +1 or -1 and raises no error. A -1
  // result with an error set is therefore the only real failure here.
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (signed_value == -1 && PyErr_Occurred()) return false;
    out = static_cast<std::int64_t>(signed_value);
    return true;
  }
  // Only positive overflow gets a second try as unsigned. For example, 2**63 becomes UInt64
  // 9223372036854775808, while 2**64 and -2**63-1 both end in NumericOutOfRangeError.
  if (overflow > 0) {
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
    // The value 2**64-1 is valid and also equals the error return, so the pending error is what
    // tells the two apart.
    if (unsigned_value != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      out = static_cast<std::uint64_t>(unsigned_value);
      return true;
    }
    // This drops the unsigned read's OverflowError so that the range error below replaces it.
    PyErr_Clear();
  }
  return raise_as(ExceptionClass::NumericOutOfRangeError, kIntegerRange);
}

bool binary_from(const char* bytes, Py_ssize_t size, SqlValue& out) {
  out = SqlBinary{std::string(bytes, static_cast<std::size_t>(size))};
  return true;
}

// "module.qualname", or the bare qualname for builtins and the main script.
bool type_display_name(PyObject* value, std::string& out) {
  // For example, class Point in module geo gives "geo.Point", int gives "int", and a class nested
  // in the script gives "Outer.Inner".
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  if (!module) return false;
  PyRef qualname(PyObject_GetAttrString(type, "__qualname__"));
  if (!qualname) return false;
  PyRef module_text(PyObject_Str(module.get()));
  PyRef qualname_text(PyObject_Str(qualname.get()));
  std::string module_name;
  std::string name;
  if (!module_text || !qualname_text || !to_utf8_text(module_text.get(), module_name) ||
      !to_utf8_text(qualname_text.get(), name)) {
    return false;
  }
  out = (module_name == "builtins" || module_name == "__main__") ? name : module_name + "." + name;
  return true;
}

// The last rule of param_from_python, for what no other rule matched: a decimal.Decimal
// becomes its str() text when that is a finite decimal literal; anything else is a type the
// parameters do not support.
bool decimal_or_unsupported(PyObject* value, SqlValue& out) {
  // Decimal is looked up before the type test, so a failed decimal import fails the conversion
  // even for values that are not Decimals.
  PyRef decimal = decimal_class();
  if (!decimal) return false;
  const int is_decimal = PyObject_IsInstance(value, decimal.get());
  if (is_decimal < 0) return false;
  if (is_decimal == 0) {
    std::string name;
    if (!type_display_name(value, name)) return false;
    return raise_as(ExceptionClass::TypeMismatchError,
                    "SQL parameters do not support values of type " + name);
  }
  PyRef shown(PyObject_Str(value));
  std::string text;
  if (!shown || !to_utf8_text(shown.get(), text)) return false;
  // Text the literal check rejects raises UnsupportedError. Accepted text such as "1.50" is kept
  // as written, trailing zeros included.
  if (!is_decimal_literal(text)) return raise_as(ExceptionClass::UnsupportedError, kNonFiniteDecimal);
  out = SqlDecimal{std::move(text)};
  return true;
}

// Building the Decimal from its text carries the stored digits over unchanged. The class is looked
// up afresh on each call.
PyObject* decimal_to_python(const std::string& text) {
  PyRef decimal = decimal_class();
  if (!decimal) return nullptr;
  PyRef argument(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!argument) return nullptr;
  return PyObject_CallOneArg(decimal.get(), argument.get());
}

PyObject* bytes_of(const std::string& bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

bool float_from_python(PyObject* value, SqlValue& out) {
  // Callers pass only a float or a float subclass, so the unchecked macro read holds.
  out = PyFloat_AS_DOUBLE(value);
  return true;
}

bool text_from_python(PyObject* value, SqlValue& out) {
  std::string text;
  if (!to_utf8_text(value, text)) return false;
  out = SqlText{std::move(text)};
  return true;
}

}  // namespace

bool read_params_argument(PyObject* value, PyRef& items) {
  // A str is itself a sequence of characters, so without this check "abc" would bind three
  // parameters.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of parameters");
    return false;
  }
  // A type that fails the slot test may still be registered as a collections.abc.Sequence, so the
  // ABC is asked too.
  if (!PySequence_Check(value)) {
    PyObject* sequence = sequence_class();
    if (sequence == nullptr) return false;
    const int is_sequence = PyObject_IsInstance(value, sequence);
    if (is_sequence < 0) return false;
    if (is_sequence == 0) {
      raise_not_an_instance(value, "Sequence");
      return false;
    }
  }
  // A tuple, so Python code run by a conversion cannot resize what is being read.
  items = PyRef(PySequence_Tuple(value));
  return static_cast<bool>(items);
}

bool params_from_python(PyObject* items, std::vector<SqlValue>& out) {
  // The unchecked tuple macros rely on items being the tuple that read_params_argument built.
  const Py_ssize_t count = PyTuple_GET_SIZE(items);
  out.clear();
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The slot is added before conversion. On any failure the whole vector is cleared, so no
    // partial list survives.
    SqlValue& converted = out.emplace_back();
    if (!param_from_python(PyTuple_GET_ITEM(items, i), converted)) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool param_from_python(PyObject* value, SqlValue& out) {
  if (value == Py_None) {
    out = SqlNull{};
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  // Exact types first: the common parameters never reach the subclass checks below.
  if (type == &PyBool_Type) {
    out = value == Py_True;
    return true;
  }
  if (type == &PyLong_Type) return integer_from_python(value, out);
  if (type == &PyUnicode_Type) return text_from_python(value, out);
  if (type == &PyFloat_Type) return float_from_python(value, out);
  if (type == &PyBytes_Type) return binary_from(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), out);
  // Subclasses are handled here, after the exact types. An IntEnum member, for example, converts
  // as an integer.
  if (PyLong_Check(value)) return integer_from_python(value, out);
  if (PyFloat_Check(value)) return float_from_python(value, out);
  if (PyUnicode_Check(value)) return text_from_python(value, out);
  if (PyBytes_Check(value)) return binary_from(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), out);
  if (PyByteArray_Check(value)) {
    return binary_from(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value), out);
  }
  // tobytes copies the viewed memory into a new bytes object, which is then copied once more into
  // SqlBinary.
  if (type == &PyMemoryView_Type) {
    PyRef bytes(PyObject_CallMethod(value, "tobytes", nullptr));
    if (!bytes) return false;
    if (!PyBytes_Check(bytes.get())) {
      PyErr_SetString(PyExc_TypeError, "memoryview.tobytes() did not return bytes");
      return false;
    }
    return binary_from(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), out);
  }
  // Decimal and every other type not matched above go here.
  return decimal_or_unsupported(value, out);
}

PyObject* value_to_python(const SqlValue& value) {
  switch (sql_value_tag(value)) {
    case SqlValueTag::Null:
      Py_RETURN_NONE;
    case SqlValueTag::Boolean:
      return PyBool_FromLong(std::get<bool>(value));
    // Both integer tags become a Python int, so an unsigned value above 2**63-1 stays exact.
    case SqlValueTag::Int64:
      return PyLong_FromLongLong(std::get<std::int64_t>(value));
    case SqlValueTag::UInt64:
      return PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(value));
    case SqlValueTag::Float64:
      return PyFloat_FromDouble(std::get<double>(value));
    case SqlValueTag::Decimal:
      return decimal_to_python(std::get<SqlDecimal>(value).text);
    case SqlValueTag::Text: {
      const std::string& text = std::get<SqlText>(value).bytes;
      // A null errors argument means strict decoding: invalid UTF-8 raises UnicodeDecodeError and
      // the result is null.
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    // Text that is not valid UTF-8 is returned as bytes rather than str.
    case SqlValueTag::NonUtf8Text:
      return bytes_of(std::get<SqlNonUtf8Text>(value).bytes);
    case SqlValueTag::Binary:
      return bytes_of(std::get<SqlBinary>(value).bytes);
  }
  // This is reached only for a tag the switch does not list.
  PyErr_SetString(PyExc_SystemError, "SQL value with an unknown tag");
  return nullptr;
}

}  // namespace quorvel::python
