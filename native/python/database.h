// Database: the Python class of one opened database, and the module function `open` that
// builds one the same way as its constructor. Both take the interpreter lock as callers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

// The process-wide Database class (borrowed), created on first use; null with a Python
// error when it cannot be created.
PyTypeObject* database_type();

// The definition of open(path, *, shards=None, config=None); the module binds it to itself.
PyMethodDef& open_function_definition();

}  // namespace quorvel::python
