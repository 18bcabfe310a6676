/*
 * Defines the Python Config class. Each instance stores a ConfigValues record inline, filled from
 * keyword arguments and kept only after validate_config accepts it. validate_config runs the
 * engine's checks in a fixed order and stops at the first failure, building an EngineConfig along
 * the way. create_config_object wraps values without checking, and extract_config_argument copies
 * them out of an instance. resolve_open_config reconciles open's shards and config keywords. The
 * class is built once per process through a ClassCell and has only getters.
 */
#include "python/config.h"

#include <array>

#include "python/binding.h"
#include "python/native_call.h"

namespace quorvel::python {
namespace {

// The process-wide class, made from the PyType_Spec at the end of this file on first use; null
// with a Python error when it cannot be created.
PyTypeObject* config_type();

// ConfigValues holds only integers, so assigning over the memory from tp_alloc fills it and
// dealloc runs no destructor.
struct ConfigObject {
  PyObject_HEAD
  ConfigValues values;
};

ConfigValues& values_of(PyObject* self) noexcept {
  return reinterpret_cast<ConfigObject*>(self)->values;
}

// The order here is the index reader.read uses: 0 is shards, and 1 to 9 line up with
// kWideFields[0] to kWideFields[8].
constexpr Parameter kConfigParameters[] = {
    {"shards", true, false},
    {"connections_per_shard", true, false},
    {"queue_capacity_per_shard", true, false},
    {"max_result_rows", true, false},
    {"max_result_bytes", true, false},
    {"max_prepared_statements_per_session", true, false},
    {"max_portals_per_session", true, false},
    {"max_retained_bound_value_bytes", true, false},
    {"request_timeout_ms", true, false},
    {"shutdown_grace_ms", true, false},
};
constexpr Signature kConfigSignature("Config", kConfigParameters);

// The 64-bit fields in signature order, after `shards`.
constexpr std::array<std::uint64_t ConfigValues::*, 9> kWideFields{
    &ConfigValues::connections_per_shard,
    &ConfigValues::queue_capacity_per_shard,
    &ConfigValues::max_result_rows,
    &ConfigValues::max_result_bytes,
    &ConfigValues::max_prepared_statements_per_session,
    &ConfigValues::max_portals_per_session,
    &ConfigValues::max_retained_bound_value_bytes,
    &ConfigValues::request_timeout_ms,
    &ConfigValues::shutdown_grace_ms,
};

// Fields start at the ConfigValues defaults; shards is read as 16-bit and the other nine as 64-bit
// through kWideFields at signature index i + 1.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kConfigSignature);
    if (!reader.bind(args, kwargs)) return nullptr;
    ConfigValues values;
    if (!reader.read(0, values.shards, to_u16)) return nullptr;
    for (std::size_t i = 0; i < kWideFields.size(); ++i) {
      if (!reader.read(i + 1, values.*kWideFields[i], to_u64)) return nullptr;
    }
    // Validation comes before allocation, so rejected values never produce an object; the built
    // EngineConfig is discarded and only the raw values are stored.
    Result<ValidatedConfig> validated = validate_config(values);
    if (!validated.ok()) return raise_binding_error({std::move(validated).error()});
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    values_of(self) = values;
    return self;
  });
}

// No destructor is needed for the values; the instance's reference to its heap type is released
// after the memory is freed.
void config_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Only the first three settings appear here; the others are reachable through their getters.
PyObject* config_repr(PyObject* self) noexcept {
  const ConfigValues& values = values_of(self);
  return PyUnicode_FromFormat(
      "Config(shards=%u, connections_per_shard=%llu, queue_capacity_per_shard=%llu)",
      static_cast<unsigned>(values.shards),
      static_cast<unsigned long long>(values.connections_per_shard),
      static_cast<unsigned long long>(values.queue_capacity_per_shard));
}

PyObject* get_shards(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLong(values_of(self).shards);
}

template <std::uint64_t ConfigValues::*Field>
PyObject* get_wide_field(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(values_of(self).*Field);
}

}  // namespace

// Order of checks: result limits, session limits, connections and queue capacity, request timeout,
// shutdown grace, then open settings with the shard count. Each QV_ macro returns the first error,
// so later checks are skipped.
Result<ValidatedConfig> validate_config(const ConfigValues& values) {
  QV_ASSIGN_OR_RETURN(const ResultLimits results,
                      validate_result_limits(values.max_result_rows, values.max_result_bytes));
  QV_ASSIGN_OR_RETURN(const SessionLimits sessions,
                      validate_session_limits(values.max_prepared_statements_per_session,
                                              values.max_portals_per_session,
                                              values.max_retained_bound_value_bytes));
  QV_ASSIGN_OR_RETURN(EngineConfig config, engine_config_new(values.connections_per_shard,
                                                             values.queue_capacity_per_shard));
  config.max_result_rows = results.max_result_rows;
  config.max_result_bytes = results.max_result_bytes;
  config.max_prepared_statements_per_session = sessions.max_prepared_statements;
  config.max_portals_per_session = sessions.max_portals;
  config.max_retained_bound_value_bytes = sessions.max_retained_bound_value_bytes;

  std::optional<SettingDuration> request_timeout;
  // A value of 0 becomes an empty optional, meaning no timeout; 30000, for example, becomes
  // SettingDuration::from_millis(30000).
  if (values.request_timeout_ms != 0) {
    request_timeout = SettingDuration::from_millis(values.request_timeout_ms);
  }
  QV_ASSIGN_OR_RETURN(config, with_request_timeout(config, request_timeout));
  // shutdown_grace_ms has no special value: 0 goes to the engine as a zero duration.
  QV_ASSIGN_OR_RETURN(config, with_shutdown_grace(
                                  config, SettingDuration::from_millis(values.shutdown_grace_ms)));
  QV_RETURN_IF_ERROR(validate_open_settings(config, values.shards));
  return ValidatedConfig{config, values.shards};
}

// Unlike config_new, this runs no validation and stores the values exactly as given.
PyObject* create_config_object(const ConfigValues& values) {
  PyTypeObject* type = config_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  values_of(self) = values;
  return self;
}

bool extract_config_argument(PyObject* value, ConfigValues& out) {
  PyTypeObject* type = config_type();
  if (type == nullptr) return false;
  if (Py_TYPE(value) != type) {
    raise_not_an_instance(value, "Config");
    return false;
  }
  out = values_of(value);
  return true;
}

// Both given raises InvalidArgumentError. config alone is copied without being checked again.
// shards alone replaces only that default and is run through validate_config. Neither gives the
// defaults unchecked.
bool resolve_open_config(std::optional<std::uint16_t> shards,
                         const std::optional<ConfigValues>& config, ConfigValues& out) {
  if (shards && config) {
    raise_python_error(ExceptionClass::InvalidArgumentError,
                       "pass either shards or config to open a database, not both");
    return false;
  }
  if (config) {
    out = *config;
    return true;
  }
  ConfigValues values;
  // Only the shard count differs from the defaults, so the full validate_config applies the same
  // rules config_new would.
  if (shards) {
    values.shards = *shards;
    Result<ValidatedConfig> validated = validate_config(values);
    if (!validated.ok()) {
      raise_binding_error({std::move(validated).error()});
      return false;
    }
  }
  out = values;
  return true;
}

namespace {

// Only getters are listed, so attributes cannot be set after construction. Each 64-bit field
// reuses get_wide_field instantiated with its member pointer.
PyGetSetDef config_getset[] = {
    {"shards", get_shards, nullptr, nullptr, nullptr},
    {"connections_per_shard", get_wide_field<&ConfigValues::connections_per_shard>, nullptr,
     nullptr, nullptr},
    {"queue_capacity_per_shard", get_wide_field<&ConfigValues::queue_capacity_per_shard>,
     nullptr, nullptr, nullptr},
    {"max_result_rows", get_wide_field<&ConfigValues::max_result_rows>, nullptr, nullptr,
     nullptr},
    {"max_result_bytes", get_wide_field<&ConfigValues::max_result_bytes>, nullptr, nullptr,
     nullptr},
    {"max_prepared_statements_per_session",
     get_wide_field<&ConfigValues::max_prepared_statements_per_session>, nullptr, nullptr,
     nullptr},
    {"max_portals_per_session", get_wide_field<&ConfigValues::max_portals_per_session>, nullptr,
     nullptr, nullptr},
    {"max_retained_bound_value_bytes",
     get_wide_field<&ConfigValues::max_retained_bound_value_bytes>, nullptr, nullptr, nullptr},
    {"request_timeout_ms", get_wide_field<&ConfigValues::request_timeout_ms>, nullptr, nullptr,
     nullptr},
    {"shutdown_grace_ms", get_wide_field<&ConfigValues::shutdown_grace_ms>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot config_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Config(*, shards=..., connections_per_shard=..., "
                    "queue_capacity_per_shard=..., max_result_rows=..., max_result_bytes=..., "
                    "max_prepared_statements_per_session=..., max_portals_per_session=..., "
                    "max_retained_bound_value_bytes=..., request_timeout_ms=..., "
                    "shutdown_grace_ms=...)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getset, config_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Config cannot be subclassed, so the exact type check in
// extract_config_argument accepts every instance.
PyType_Spec config_spec = {
    "quorvel._quorvel.Config",
    sizeof(ConfigObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    config_slots,
};

// constinit keeps the cell free of dynamic initialization, so any first call finds it already
// constructed.
constinit ClassCell config_cell;

PyTypeObject* config_type() {
  return reinterpret_cast<PyTypeObject*>(
      config_cell.get([] { return create_class_from_spec(config_spec); }));
}

}  // namespace

bool setup_config_class(PyObject* module) { return export_class(module, "Config", config_type()); }

}  // namespace quorvel::python
