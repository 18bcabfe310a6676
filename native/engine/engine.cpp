/*
 * Reads an engine's lifecycle and request settings; each function only forwards to the engine's
 * shared members.
 */
#include "engine/engine.h"

namespace quorvel {

RequestSetup request_setup(const Engine& engine) {
  // The lifecycle pointer and token are copied; the limits are read from the config at each call.
  return RequestSetup{engine.lifecycle, engine.engine_token, engine.config.max_result_rows,
                      engine.config.max_result_bytes, engine.config.request_timeout};
}

LifecycleState drain_engine(const Engine& engine) { return engine.lifecycle->begin_draining(); }

LifecycleState drain_engine_from_handle(const DatabaseHandle& handle) { return drain_engine(*handle.engine); }

LifecycleState read_lifecycle_state(const DatabaseHandle& handle) { return handle.engine->lifecycle->state(); }

}  // namespace quorvel
