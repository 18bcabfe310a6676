// Session: the Python class of one session. It has no constructor: instances come only from
// Database.session. Each instance holds one shared SessionCore; its engine-calling members
// run through the native operation frame, with the interpreter lock released.
//
// SessionCore: the native state of one Python Session: the database's runtime (kept alive
// by every session) and, under the handle lock, the pair of the session's DatabaseHandle
// copy and its engine SessionHandle, present until close takes it. The pair is shared and
// never changed, so each request copies one reference to it. The lock is held only to
// copy, take or test the pair, never across engine work. In a child of fork() only the
// process check is made (see HandleProcess).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

#include "common/poisonable_mutex.h"
#include "engine/embedded.h"
#include "python/native_call.h"
#include "runtime/runtime.h"

namespace quorvel::python {

class SessionCore {
 public:
  SessionCore(std::shared_ptr<Runtime> runtime, EmbeddedSession handles)
      : runtime_(std::move(runtime)), handles_(std::make_shared<const EmbeddedSession>(std::move(handles))) {}
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  Runtime& runtime() const noexcept { return *runtime_; }
  HandleProcess& process() noexcept { return process_; }

  // lock_session_handle: the pair; Closed("session") once close took it. Each member
  // below refuses a session opened in another process, except as noted.
  BindingResult<std::shared_ptr<const EmbeddedSession>> copy_handles() {
    if (!process_.is_current()) return BindingError::opened_in_another_process();
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    if (!handles_) return BindingError::closed("session");
    return handles_;
  }
  // The pair when present, null when the session is closed (in another process: once
  // closed there).
  BindingResult<std::shared_ptr<const EmbeddedSession>> copy_handles_if_open() {
    if (!process_.is_current()) {
      if (process_.abandoned()) return std::shared_ptr<const EmbeddedSession>();
      return BindingError::opened_in_another_process();
    }
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return handles_;
  }
  // The pair taken out for close (null when already taken); the session stays closed. In
  // another process the session is only marked closed there, and null is returned.
  BindingResult<std::shared_ptr<const EmbeddedSession>> take_handles() {
    if (!process_.is_current()) {
      process_.abandon();
      return std::shared_ptr<const EmbeddedSession>();
    }
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return std::exchange(handles_, nullptr);
  }
  // The lifecycle state of the session's engine, read under the handle lock (lock order:
  // handle lock, then the engine's lifecycle lock); Closed("session") once closed.
  BindingResult<LifecycleState> database_state() {
    if (!process_.is_current()) {
      if (process_.abandoned()) return BindingError::closed("session");
      return BindingError::opened_in_another_process();
    }
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    if (!handles_) return BindingError::closed("session");
    return read_lifecycle_state(handles_->database);
  }
  // In another process: whether it was closed there.
  BindingResult<bool> closed() {
    if (!process_.is_current()) return process_.abandoned();
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return handles_ == nullptr;
  }

 private:
  // Declared first so the runtime outlives the engine references in the pair.
  const std::shared_ptr<Runtime> runtime_;
  HandleProcess process_;
  PoisonableMutex handle_lock_{"session handle"};
  std::shared_ptr<const EmbeddedSession> handles_;  // guarded by handle_lock_
};

// Creates the process-wide Session class on first use and adds it to the module; false
// with a Python error when it cannot be created or added.
bool setup_session_class(PyObject* module);

// A new Session holding `core`, or null with a Python error (the core is then released
// without the GIL: the engine session is dropped, not closed).
PyObject* create_session_object(std::shared_ptr<SessionCore> core);

}  // namespace quorvel::python
