// fastcall: a METH_FASTCALL | METH_KEYWORDS member as the PyCFunction a PyMethodDef entry
// stores; the interpreter reads the flags and calls it back with its real signature.
// Stateless.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

template <typename Function>
PyCFunction fastcall(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quorvel::python
