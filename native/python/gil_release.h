// GilRelease: releases the interpreter lock for the guard's scope and takes it back on
// every exit, unwinding included. No Python object may be touched while it is alive.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

class GilRelease {
 public:
  GilRelease() noexcept : thread_state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(thread_state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* thread_state_;
};

}  // namespace quorvel::python
