// CancellationToken: the Python holder of one engine CancellationToken. The instance
// shares the token's state with every request given it, so cancel() reaches them all
// directly; the flag is atomic and no member waits or releases the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/cancellation_token.h"

namespace quorvel::python {

// The process-wide CancellationToken class (borrowed), created on first use; null with a
// Python error when it cannot be created.
PyTypeObject* cancellation_token_type();

// A `cancellation` argument: it must be a CancellationToken; `out` then shares its state.
// False with TypeError set otherwise. None is the caller's concern (read_optional).
bool extract_cancellation_argument(PyObject* value, CancellationToken& out);

}  // namespace quorvel::python
