// Database: the Python class of one opened database, and the module function `open` that
// builds one the same way as its constructor. Both take the interpreter lock as callers.
// Its native state, DatabaseCore, belongs to it alone and lives in database.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

// Creates the process-wide Database class on first use and adds it to the module; false
// with a Python error when it cannot be created or added.
bool setup_database_class(PyObject* module);

// Adds open(path, *, shards=None, config=None) to the module, bound to it: the module is
// its self, the module's __name__ its __module__. False with a Python error.
bool setup_open_function(PyObject* module);

}  // namespace quorvel::python
