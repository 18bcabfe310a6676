// Releasing the interpreter lock around native work. The lock is taken back by an explicit
// call on the normal return path, never by a destructor: while the interpreter finalizes,
// CPython ends a thread that takes the lock back (a daemon thread) with pthread_exit, and
// that forced unwind can pass neither a destructor nor any other noexcept frame. So every
// frame from such a re-take up to the C entry lets it through: none is noexcept, and a
// catch (...) on the way first catches ForcedUnwind and rethrows it. Those frames hold no
// Python reference, whose release would then run without the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <type_traits>

namespace quorvel::python {

using ForcedUnwind = abi::__forced_unwind;

// Runs `work`, which must not throw, with the interpreter lock released, then takes the
// lock back; that re-take may end the thread (above).
template <typename Work>
void run_without_gil(Work&& work) {
  static_assert(std::is_nothrow_invocable_v<Work&>, "work without the interpreter lock must not throw");
  PyThreadState* const released = PyEval_SaveThread();
  work();
  PyEval_RestoreThread(released);
}

}  // namespace quorvel::python
