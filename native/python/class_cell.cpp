/*
 * Builds a class from a PyType_Spec. On failure, it replaces the host's error with SystemError
 * naming the class, chaining the original exception as both cause and context.
 */
#include "python/class_cell.h"

namespace quorvel::python {

PyObject* create_class_from_spec(PyType_Spec& spec) {
  PyObject* created = PyType_FromSpec(&spec);
  if (created != nullptr) return created;

  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  // Attaches the traceback to the normalized exception before the separate traceback reference is
  // dropped.
  if (traceback != nullptr && cause != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);

  PyErr_Format(PyExc_SystemError, "failed to create class %s", spec.name);
  if (cause == nullptr) return nullptr;
  PyErr_Fetch(&type, &created, &traceback);
  PyErr_NormalizeException(&type, &created, &traceback);
  if (created != nullptr) {
    // Two references are needed because SetContext and SetCause each steal one.
    Py_INCREF(cause);
    PyException_SetContext(created, cause);  // steals
    PyException_SetCause(created, cause);    // steals
  } else {
    Py_DECREF(cause);
  }
  PyErr_Restore(type, created, traceback);
  return nullptr;
}

}  // namespace quorvel::python
