// The lock of a native handle held by a Python object (a database's or session's engine
// handle, a cursor's rows): a PoisonableMutex that is never held across engine work or
// while the interpreter lock is being taken. A poisoned one is the binding's own failure.
#pragma once

#include <utility>

#include "common/poisonable_mutex.h"
#include "python/binding_result.h"

namespace quorvel::python {

using HandleGuard = PoisonableMutex::Guard;

// The held lock, or InternalError "a native handle lock was poisoned".
inline BindingResult<HandleGuard> lock_handle(PoisonableMutex& mutex) {
  Result<HandleGuard> guard = mutex.lock();
  if (!guard.ok()) return BindingError::poisoned_handle();
  return std::move(guard).value();
}

}  // namespace quorvel::python
