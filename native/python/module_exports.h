// Adding one public name to a module object: the name goes into the module's __all__
// list, then the attribute is set. Runs during module execution with the lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

// `value` is borrowed. False with a Python error set when __all__ is not a list or the
// attribute cannot be set; a failed append to __all__ throws InvariantFailure.
bool export_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace quorvel::python
