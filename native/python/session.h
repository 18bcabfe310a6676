// Session: the Python class of one session. It has no constructor: instances come only from
// Database.session.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

// The process-wide Session class (borrowed), created on first use; null with a Python
// error when it cannot be created.
PyTypeObject* session_type();

}  // namespace quorvel::python
