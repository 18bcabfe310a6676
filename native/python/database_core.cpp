/*
 * Implements DatabaseCore's handle access and its construction. Each accessor first asks whether
 * the core belongs to the current process, because in a child of fork() the handle lock may be
 * held forever and must not be taken. Only then does it hold the handle lock, just long enough to
 * copy, exchange or read the handle. open_database_native validates the settings, builds a runtime
 * and opens the engine on it, and builds a core only when all three steps succeed.
 */
#include "python/database_core.h"

#include <exception>

#include "python/native_call.h"

namespace quorvel::python {

DatabaseCore::~DatabaseCore() {
  if (handle_lock_.is_poisoned() || !handle_) return;
  drain_engine_from_handle(*handle_);
}

BindingResult<DatabaseHandle> DatabaseCore::copy_handle() {
  if (!process_.is_current()) return BindingError::opened_in_another_process();
  BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
  if (!guard.ok()) return std::move(guard).error();
  if (!handle_) return BindingError::closed("database");
  return *handle_;
}

BindingResult<std::optional<DatabaseHandle>> DatabaseCore::take_handle() {
  if (!process_.is_current()) return BindingError::opened_in_another_process();
  BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
  if (!guard.ok()) return std::move(guard).error();
  // std::exchange leaves handle_ empty, so a second take returns an empty optional and every later
  // copy_handle fails as closed.
  return std::exchange(handle_, std::nullopt);
}

BindingResult<const char*> DatabaseCore::state() {
  if (!process_.is_current()) {
    // A core closed in the child reports "stopped" there without touching the parent's lock; an
    // open one is refused.
    if (process_.abandoned()) return "stopped";
    return BindingError::opened_in_another_process();
  }
  BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
  if (!guard.ok()) return std::move(guard).error();
  if (!handle_) return "stopped";
  switch (read_lifecycle_state(*handle_)) {
    case LifecycleState::Running:
      return "running";
    case LifecycleState::Draining:
      return "draining";
    case LifecycleState::Stopped:
      break;
  }
  return "stopped";
}

BindingResult<bool> DatabaseCore::closed() {
  if (!process_.is_current()) return process_.abandoned();
  BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
  if (!guard.ok()) return std::move(guard).error();
  return !handle_.has_value();
}

BindingResult<std::shared_ptr<DatabaseCore>> open_database_native(std::string path,
                                                                  const ConfigValues& values) {
  // Settings are validated before any runtime exists, so invalid settings start no runtime
  // threads.
  Result<ValidatedConfig> validated = validate_config(values);
  if (!validated.ok()) return std::move(validated).error();
  std::shared_ptr<Runtime> runtime;
  try {
    runtime = std::make_shared<Runtime>();
  } catch (const std::exception& failure) {
    // A throwing Runtime constructor becomes an Internal binding error instead of escaping the
    // call.
    return BindingError{BindingError::Internal{failure.what()}};
  }
  OpenOptions options{path, validated->engine, validated->shards};
  Result<DatabaseHandle> handle = open_database(*runtime, std::move(options));
  // A failed open leaves no core: the runtime's threads end with `runtime` here.
  if (!handle.ok()) return std::move(handle).error();
  // The core keeps the caller's original values as its settings, not the validated form.
  return std::make_shared<DatabaseCore>(std::move(path), std::move(runtime), std::move(handle).value(),
                                        values);
}

}  // namespace quorvel::python
