// The context-manager members that Database, Session and Cursor share: one __enter__ body
// that returns the object itself, and the parameter list of their __exit__ (three required
// parameters, never looked at). Used with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding.h"

namespace quorvel::python {

inline constexpr Parameter kExitParameters[] = {
    {"_exception_type", false, true},
    {"_exception", false, true},
    {"_traceback", false, true},
};
inline constexpr Signature kExitSignature("__exit__", kExitParameters);

inline PyObject* enter_returns_self(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

inline constexpr char kEnterDoc[] = "__enter__($self)\n--\n\n";
inline constexpr char kExitDoc[] = "__exit__($self, _exception_type, _exception, _traceback)\n--\n\n";
inline constexpr char kCloseDoc[] = "close($self)\n--\n\n";

}  // namespace quorvel::python
