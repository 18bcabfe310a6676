// SessionCore: the native state of one Python Session: the database's runtime (kept alive
// by every session) and, under the handle lock, the pair of the session's DatabaseHandle
// copy and its engine SessionHandle, present until close takes it. The pair is shared and
// never changed, so each request copies one reference to it. The lock is held only to
// copy, take or test the pair, never across engine work.
#pragma once

#include <memory>
#include <utility>

#include "common/poisonable_mutex.h"
#include "engine/embedded.h"
#include "python/binding_result.h"
#include "python/handle_lock.h"
#include "runtime/runtime.h"

namespace quorvel::python {

class SessionCore {
 public:
  SessionCore(std::shared_ptr<Runtime> runtime, EmbeddedSession handles)
      : runtime_(std::move(runtime)), handles_(std::make_shared<const EmbeddedSession>(std::move(handles))) {}
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  Runtime& runtime() const noexcept { return *runtime_; }

  // lock_session_handle: the pair; Closed("session") once close took it.
  BindingResult<std::shared_ptr<const EmbeddedSession>> copy_handles() {
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    if (!handles_) return BindingError::closed("session");
    return handles_;
  }
  // The pair when present, null when the session is closed.
  BindingResult<std::shared_ptr<const EmbeddedSession>> copy_handles_if_open() {
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return handles_;
  }
  // The pair taken out for close (null when already taken); the session stays closed.
  BindingResult<std::shared_ptr<const EmbeddedSession>> take_handles() {
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return std::exchange(handles_, nullptr);
  }
  // The lifecycle state of the session's engine, read under the handle lock (lock order:
  // handle lock, then the engine's lifecycle lock); Closed("session") once closed.
  BindingResult<LifecycleState> database_state() {
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    if (!handles_) return BindingError::closed("session");
    return read_lifecycle_state(handles_->database);
  }
  BindingResult<bool> closed() {
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return handles_ == nullptr;
  }

 private:
  // Declared first so the runtime outlives the engine references in the pair.
  const std::shared_ptr<Runtime> runtime_;
  PoisonableMutex handle_lock_{"session handle"};
  std::shared_ptr<const EmbeddedSession> handles_;  // guarded by handle_lock_
};

}  // namespace quorvel::python
