// Cursor: the Python class that hands out the rows of one finished query a few at a time.
// It has no constructor: instances come only from Session.cursor and Session.logical_cursor.
// A cursor holds no reference to its session, database or engine; its row queue and closed
// flag sit under the cursor's own mutex, which is never held while rows are converted.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result_set.h"

namespace quorvel::python {

// Creates the process-wide Cursor class on first use and adds it to the module; false
// with a Python error when it cannot be created or added.
bool setup_cursor_class(PyObject* module);

// A new Cursor over the whole result (its rows move in, uncopied), or null with a Python
// error. A zero batch size raises InvalidArgumentError "cursor batch_size must be at least
// 1" and drops the result.
PyObject* create_cursor_object(std::vector<std::uint16_t> shards, ResultSet result,
                               std::size_t batch_size);

}  // namespace quorvel::python
