// Value conversion across the Python boundary: request parameters into SqlValue lists and
// result values back into Python objects. Only the mapping of types is decided here; what
// SQLite cannot store (UInt64 >= 2^63, Decimal, NaN) is refused later by the engine's
// binding. Runs on the calling thread with the interpreter lock held; no native lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "common/sql_value.h"
#include "python/binding.h"

namespace quorvel::python {

// A `params` argument (not None): a sequence that is not a str, read to its end. False
// with TypeError set (the caller adds the argument note) when it is no such sequence, or
// with the iteration's own error. `items` becomes a tuple of the items.
bool read_params_argument(PyObject* value, PyRef& items);

// Converts every item of the tuple in order; the first failure is raised as it is and
// drops the values converted so far.
bool params_from_python(PyObject* items, std::vector<SqlValue>& out);

// One parameter, by the first rule that matches: None, exact bool, int, float, str, bytes,
// bytearray, exact memoryview, decimal.Decimal; anything else is a TypeMismatchError.
bool param_from_python(PyObject* value, SqlValue& out);

// A new Python object for the value, or null with a Python error.
PyObject* value_to_python(const SqlValue& value);

}  // namespace quorvel::python
