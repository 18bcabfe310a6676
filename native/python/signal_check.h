// SignalCheck: lets Python's signal handlers run while a native operation blocks the
// interpreter's main thread, the only thread that runs them. Once the operation has slept
// in its waits for kSignalCheckInterval, it takes the interpreter lock back at that
// interval and runs the pending handlers. A handler that raises (KeyboardInterrupt on
// Ctrl-C) ends the operation as a cancelled request would, the work handed to other threads
// having ended, and its exception is raised in place of the outcome; a handler that returns
// leaves the operation running. While the handlers run, the thread's requests count as
// suspended beneath them: a handler's close of their engine cancels them instead of waiting,
// and a handler's request on their session is refused. Lives on the calling thread's stack
// for one native call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/wait_check.h"

namespace quorvel::python {

inline constexpr Duration kSignalCheckInterval = Duration::from_millis(100);

// True on the main thread of the main interpreter. With the interpreter lock held.
bool runs_signal_handlers();

class SignalCheck final : public WaitCheck {
 public:
  // `released` is the thread state the native call saved when it released the lock; the
  // check takes the lock back with it and stores the state of the next release there.
  explicit SignalCheck(PyThreadState*& released) noexcept
      : WaitCheck(kSignalCheckInterval), released_(released) {}

  // With the lock held, after the operation: true when a handler raised, its exception
  // then being the current Python error.
  bool raise_pending() noexcept;

 private:
  // Takes the lock back (which may end the thread at interpreter exit: see binding.h)
  // and runs the pending handlers. Holds no Python reference the unwind would release.
  bool check() override;

  PyThreadState*& released_;
  // The exception a handler raised, owned until raise_pending hands it over.
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace quorvel::python
