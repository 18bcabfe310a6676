// Session: the Python class of one session. It has no constructor: instances come only from
// Database.session. Each instance holds one shared SessionCore; its engine-calling members
// run through the native operation frame, with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace quorvel::python {

class SessionCore;

// The process-wide Session class (borrowed), created on first use; null with a Python
// error when it cannot be created.
PyTypeObject* session_type();

// A new Session holding `core`, or null with a Python error (the core is then released
// without the GIL: the engine session is dropped, not closed).
PyObject* create_session_object(std::shared_ptr<SessionCore> core);

}  // namespace quorvel::python
