/*
 * Keeps the module's __all__ in step with its public attributes: export_to_module fetches or
 * creates the list through public_names, appends the name, then sets the attribute.
 */
#include "python/module_exports.h"

#include "common/invariant.h"
#include "python/py_ref.h"

namespace quorvel::python {
namespace {

// The module's __all__ list, created empty on first use.
PyRef public_names(PyObject* module) {
  PyRef names(PyObject_GetAttrString(module, "__all__"));
  if (!names) {
    // Only a missing attribute means there is no __all__ yet; any other lookup error is returned
    // as an empty reference with that error still set.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return names;
    PyErr_Clear();
    names = PyRef(PyList_New(0));
    // The returned list is the same object stored on the module, so later appends show up in
    // __all__.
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

}  // namespace quorvel::python
