#include "python/signal_check.h"

#include <cstdint>

#include "control/suspended_requests.h"
#include "python/binding.h"
#include "runtime/fork_generation.h"

namespace quorvel::python {

namespace {

// threading.main_thread().ident, or none when it cannot be read. A child of fork() has its
// own main thread (the one that forked), so the value is kept per fork generation. Read and
// written with the interpreter lock held.
struct MainThread {
  std::uint64_t generation = 0;
  bool known = false;
  unsigned long ident = 0;
};
MainThread main_thread;

bool read_main_thread_ident(unsigned long& ident) {
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef value(thread ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
  if (value) ident = PyLong_AsUnsignedLong(value.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();  // then no handler runs during the call, as without this check
    return false;
  }
  return static_cast<bool>(value);
}

}  // namespace

bool runs_signal_handlers() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  const std::uint64_t generation = fork_generation();
  if (!main_thread.known || main_thread.generation != generation) {
    unsigned long ident = 0;
    if (!read_main_thread_ident(ident)) return false;
    main_thread = {generation, true, ident};
  }
  return PyThread_get_thread_ident() == main_thread.ident;
}

bool SignalCheck::check() {
  PyEval_RestoreThread(released_);
  bool raised = false;
  {
    // What a handler calls runs beneath this thread's requests (suspended_requests.h).
    SuspendRequestsOnThread suspended;
    raised = PyErr_CheckSignals() != 0;
  }
  if (raised) PyErr_Fetch(&type_, &value_, &traceback_);
  released_ = PyEval_SaveThread();
  return raised;
}

bool SignalCheck::raise_pending() noexcept {
  if (type_ == nullptr) return false;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  return true;
}

}  // namespace quorvel::python
