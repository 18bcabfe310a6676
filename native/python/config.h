// Config: the Python class carrying one database's settings, checked by the engine's own
// rules when built and immutable afterwards. ConfigValues is the record an instance holds
// inline; validate_config touches no Python object and runs with or without the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "control/engine_config.h"

namespace quorvel::python {

// The values exactly as passed; request_timeout_ms 0 means no request timeout.
struct ConfigValues {
  std::uint64_t connections_per_shard = 4;
  std::uint64_t queue_capacity_per_shard = 32;
  std::uint64_t max_result_rows = 10'000;
  std::uint64_t max_result_bytes = 16'777'216;
  std::uint64_t max_prepared_statements_per_session = 128;
  std::uint64_t max_portals_per_session = 128;
  std::uint64_t max_retained_bound_value_bytes = 16'777'216;
  std::uint64_t request_timeout_ms = 30'000;
  std::uint64_t shutdown_grace_ms = 30'000;
  std::uint16_t shards = 4;
};

struct ValidatedConfig {
  EngineConfig engine;
  std::uint16_t shards;
};

// The engine configuration and shard count, or the first failing check (InvalidArgument).
Result<ValidatedConfig> validate_config(const ConfigValues& values);

// Creates the process-wide Config class on first use and adds it to the module; false
// with a Python error when it cannot be created or added.
bool setup_config_class(PyObject* module);

// A new Config holding `values` as they are, without validation; null with a Python error.
PyObject* create_config_object(const ConfigValues& values);

// A `config` argument: it must be a Config. False with TypeError set otherwise.
bool extract_config_argument(PyObject* value, ConfigValues& out);

// Decides between the `shards` and `config` keywords of open: both given is refused, a
// shard count alone is validated against the defaults at once. False with a Python error.
bool resolve_open_config(std::optional<std::uint16_t> shards,
                         const std::optional<ConfigValues>& config, ConfigValues& out);

}  // namespace quorvel::python
