#include "python/fatal_failure.h"

#include <cstring>

#include "python/binding.h"

namespace quorvel::python {
namespace {

constinit ClassCell fatal_failure_cell;

PyObject* fatal_failure_class() {
  return fatal_failure_cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "quorvel._quorvel.FatalNativeFailure",
        "A failure inside Quorvel's native code that ended the call.", PyExc_BaseException,
        nullptr);
  });
}

}  // namespace

void raise_fatal_failure(const char* message) {
  PyObject* exception_class = nullptr;
  try {
    exception_class = fatal_failure_class();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    exception_class = nullptr;
  }
  if (exception_class == nullptr) {
    PyErr_Clear();
    exception_class = PyExc_SystemError;
  }
  // "replace": a failure text that is not UTF-8 must still reach Python.
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                        "replace");
  if (text == nullptr) return;  // the decoding error (memory) stays set
  PyErr_SetObject(exception_class, text);
  Py_DECREF(text);
}

}  // namespace quorvel::python
