// Cursor: the Python class of one cursor. It has no constructor: instances come only from
// Session.cursor and Session.logical_cursor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

// The process-wide Cursor class (borrowed), created on first use; null with a Python
// error when it cannot be created.
PyTypeObject* cursor_type();

}  // namespace quorvel::python
