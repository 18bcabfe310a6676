/*
 * Implements the helpers over the CPython C API: class creation with error wrapping, exports
 * through __all__, integer and text conversion, argument notes, and the matching of a call to a
 * Signature. An ArgumentReader binds positional values, then keywords, then checks the required
 * ones, keeping borrowed pointers in values_ by parameter index for read to convert later. Failure
 * is false or null with a Python error set; only a failed __all__ append throws.
 */
#include "python/binding.h"

#include <limits>

namespace quorvel::python {
namespace {

// The module's __all__ list, created empty on first use.
PyRef public_names(PyObject* module) {
  // A missing attribute is the only error turned into a fresh empty list; any other lookup failure
  // returns the null reference with its error still set.
  PyRef names(PyObject_GetAttrString(module, "__all__"));
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return names;
    PyErr_Clear();
    names = PyRef(PyList_New(0));
    if (!names || PyObject_SetAttrString(module, "__all__", names.get()) < 0) return PyRef();
    return names;
  }
  if (!PyList_Check(names.get())) {
    PyErr_SetString(PyExc_TypeError, "the module's __all__ must be a list");
    return PyRef();
  }
  return names;
}

}  // namespace

PyObject* create_class_from_spec(PyType_Spec& spec) {
  PyObject* created = PyType_FromSpec(&spec);
  if (created != nullptr) return created;

  // The creation error is taken apart so its value can become the cause of the SystemError: its
  // traceback is attached to that value first, then the type and traceback references are dropped.
  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  if (traceback != nullptr && cause != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);

  PyErr_Format(PyExc_SystemError, "failed to create class %s", spec.name);
  if (cause == nullptr) return nullptr;
  PyErr_Fetch(&type, &created, &traceback);
  PyErr_NormalizeException(&type, &created, &traceback);
  if (created != nullptr) {
    // The extra reference is needed because the context setter and the cause setter each take one
    // reference of their own.
    Py_INCREF(cause);
    PyException_SetContext(created, cause);  // steals
    PyException_SetCause(created, cause);    // steals
  } else {
    Py_DECREF(cause);
  }
  PyErr_Restore(type, created, traceback);
  return nullptr;
}

bool export_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef names = public_names(module);
  if (!names) return false;
  PyRef name_text(PyUnicode_FromString(name));
  if (!name_text) return false;
  if (PyList_Append(names.get(), name_text.get()) < 0) {
    PyErr_Clear();
    throw InvariantFailure("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name_text.get(), value) == 0;
}

bool export_class(PyObject* module, const char* name, PyTypeObject* type) {
  return type != nullptr && export_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

bool to_u64(PyObject* value, std::uint64_t& out) {
  PyRef index;
  // A non-int goes through __index__ first, and `index` owns the resulting int until the function
  // returns.
  if (!PyLong_Check(value)) {
    index = PyRef(PyNumber_Index(value));
    if (!index) return false;
    value = index.get();
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(value);
  // -1 is also the valid result for 2**64-1, so only a pending error marks a failure.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

bool to_u16(PyObject* value, std::uint16_t& out) {
  std::uint64_t wide = 0;
  if (!to_u64(value, wide)) return false;
  // The range is checked after the 64-bit conversion, so 70000 raises OverflowError here, while a
  // negative value has already failed in to_u64.
  if (wide > std::numeric_limits<std::uint16_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 16-bit unsigned integer");
    return false;
  }
  out = static_cast<std::uint16_t>(wide);
  return true;
}

bool to_utf8_text(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_not_an_instance(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

void raise_not_an_instance(PyObject* value, const char* class_name) {
  PyRef type_name(PyType_GetName(Py_TYPE(value)));
  if (!type_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(),
               class_name);
}

void add_argument_note(const char* name) noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The exception is normalized so that add_note is called on an exception instance; a failure to
  // add the note is cleared, and the original exception is restored either way.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyRef note(PyUnicode_FromFormat("while processing '%s'", name));
    PyRef added(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

bool ArgumentReader::bind(PyObject* args, PyObject* kwargs) {
  // Positional values are bound before keywords, so a keyword naming a parameter already filled by
  // position is reported as a repeated argument.
  if (!bind_positional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args))) return false;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!bind_keyword(name, value)) return false;
    }
  }
  return check_required();
}

bool ArgumentReader::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_positional(args, nargs)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!bind_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i])) return false;
    }
  }
  return check_required();
}

bool ArgumentReader::bind_positional(PyObject* const* args, Py_ssize_t nargs) {
  const std::size_t allowed = signature_.positional_count();
  // Extra positional arguments are refused before any is stored; e.g. three given to a signature
  // with two positional parameters raise "at most 2 positional arguments (3 given)".
  if (static_cast<std::size_t>(nargs) > allowed) {
    if (allowed == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", signature_.callable());
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
                   signature_.callable(), allowed, nargs);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
  return true;
}

bool ArgumentReader::bind_keyword(PyObject* name, PyObject* value) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature_.callable());
    return false;
  }
  const std::span<const Parameter> parameters = signature_.parameters();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // Names are matched by exact ASCII comparison; a matching slot that is already filled, by
    // position or by an earlier keyword, is an error.
    if (PyUnicode_CompareWithASCIIString(name, parameters[i].name) != 0) continue;
    if (values_[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                   signature_.callable(), parameters[i].name);
      return false;
    }
    values_[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
               signature_.callable(), name);
  return false;
}

bool ArgumentReader::check_required() {
  const std::span<const Parameter> parameters = signature_.parameters();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].required && values_[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", signature_.callable(),
                   parameters[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::python
