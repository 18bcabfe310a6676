// DatabaseCore: the native state of one opened Database: the path bytes, the database's
// runtime (shared with its sessions), the resolved settings and, under the handle lock, the
// engine handle from open until close takes it. The handle lock is held only to copy, take
// or read the handle, never across engine work. Releasing the last reference to a core
// starts the engine draining and may join threads, so it happens without the GIL. In a
// child of fork() nothing of it but its plain fields is touched (see HandleProcess).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/poisonable_mutex.h"
#include "engine/embedded.h"
#include "python/config.h"
#include "python/native_call.h"
#include "runtime/runtime.h"

namespace quorvel::python {

class DatabaseCore {
 public:
  DatabaseCore(std::string path, std::shared_ptr<Runtime> runtime, DatabaseHandle handle,
               ConfigValues settings)
      : runtime_(std::move(runtime)),
        path_(std::move(path)),
        settings_(settings),
        handle_(std::move(handle)) {}
  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;
  // release_database_core: drains the engine when the handle is still present (and the
  // lock not poisoned); closes nothing and waits for nothing itself.
  ~DatabaseCore();

  HandleProcess& process() noexcept { return process_; }
  const std::string& path() const noexcept { return path_; }
  const ConfigValues& settings() const noexcept { return settings_; }
  Runtime& runtime() const noexcept { return *runtime_; }
  const std::shared_ptr<Runtime>& shared_runtime() const noexcept { return runtime_; }

  // lock_database_handle: a copy of the handle; Closed("database") once close took it.
  // Each member below refuses a core opened in another process, except as noted.
  BindingResult<DatabaseHandle> copy_handle();
  // The handle taken out for close (absent when already taken); the core stays closed.
  BindingResult<std::optional<DatabaseHandle>> take_handle();
  // "running", "draining" or "stopped" ("stopped" once the handle is gone, or once closed
  // in another process).
  BindingResult<const char*> state();
  // In another process: whether it was closed there.
  BindingResult<bool> closed();

 private:
  // Declared first so the runtime outlives everything the engine handle keeps.
  const std::shared_ptr<Runtime> runtime_;
  const std::string path_;
  const ConfigValues settings_;
  HandleProcess process_;
  PoisonableMutex handle_lock_{"database handle"};
  std::optional<DatabaseHandle> handle_;  // guarded by handle_lock_
};

// open_database_native: validates the settings, builds the runtime and opens the engine on
// it. Runs without the GIL. On failure the new runtime is shut down before returning.
BindingResult<std::shared_ptr<DatabaseCore>> open_database_native(std::string path,
                                                                  const ConfigValues& values);

}  // namespace quorvel::python
