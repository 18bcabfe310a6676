// CancellationToken: the Python holder of one engine CancellationToken. The instance
// shares the token's state with every request given it, so cancel() reaches them all
// directly; the flag is atomic and no member waits or releases the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/cancellation_token.h"

namespace quorvel::python {

// Creates the process-wide CancellationToken class on first use and adds it to the module;
// false with a Python error when it cannot be created or added.
bool setup_cancellation_token_class(PyObject* module);

// A `cancellation` argument: it must be a CancellationToken; `out` then shares its state.
// False with TypeError set otherwise. None is the caller's concern (read_optional).
bool extract_cancellation_argument(PyObject* value, CancellationToken& out);

}  // namespace quorvel::python
