#include "python/database.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poisonable_mutex.h"
#include "engine/embedded.h"
#include "python/binding.h"
#include "python/cancellation_token.h"
#include "python/config.h"
#include "python/native_call.h"
#include "python/result_conversion.h"
#include "python/session.h"
#include "runtime/runtime.h"
#include "sqlite/utf8_check.h"

namespace quorvel::python {
namespace {

// The process-wide class, made from the PyType_Spec at the end of this file on first use; null
// with a Python error when it cannot be created.
PyTypeObject* database_type();

// ---- DatabaseCore ----

// DatabaseCore: the native state of one opened Database: the path bytes, the database's
// runtime (shared with its sessions), the resolved settings and, under the handle lock, the
// engine handle from open until close takes it. The handle lock is held only to copy, take
// or read the handle, never across engine work. Releasing the last reference to a core
// starts the engine draining and may join threads, so it happens without the GIL. In a
// child of fork() nothing of it but its plain fields is touched (see HandleProcess).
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
  ~DatabaseCore() {
    if (handle_lock_.is_poisoned() || !handle_) return;
    drain_engine_from_handle(*handle_);
  }

  HandleProcess& process() noexcept { return process_; }
  const std::string& path() const noexcept { return path_; }
  const ConfigValues& settings() const noexcept { return settings_; }
  Runtime& runtime() const noexcept { return *runtime_; }
  const std::shared_ptr<Runtime>& shared_runtime() const noexcept { return runtime_; }

  // lock_database_handle: a copy of the handle; Closed("database") once close took it.
  // Each member below refuses a core opened in another process, except as noted.
  BindingResult<DatabaseHandle> copy_handle() {
    if (!process_.is_current()) return BindingError::opened_in_another_process();
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    if (!handle_) return BindingError::closed("database");
    return *handle_;
  }

  // The handle taken out for close (absent when already taken); the core stays closed.
  BindingResult<std::optional<DatabaseHandle>> take_handle() {
    if (!process_.is_current()) return BindingError::opened_in_another_process();
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return std::exchange(handle_, std::nullopt);
  }

  // "running", "draining" or "stopped" ("stopped" once the handle is gone, or once closed
  // in another process).
  BindingResult<const char*> state() {
    if (!process_.is_current()) {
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

  // In another process: whether it was closed there.
  BindingResult<bool> closed() {
    if (!process_.is_current()) return process_.abandoned();
    BindingResult<HandleGuard> guard = lock_handle(handle_lock_);
    if (!guard.ok()) return std::move(guard).error();
    return !handle_.has_value();
  }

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
                                                                  const ConfigValues& values) {
  Result<ValidatedConfig> validated = validate_config(values);
  if (!validated.ok()) return std::move(validated).error();
  std::shared_ptr<Runtime> runtime;
  try {
    runtime = std::make_shared<Runtime>();
  } catch (const std::exception& failure) {
    return BindingError{BindingError::Internal{failure.what()}};
  }
  OpenOptions options{path, validated->engine, validated->shards};
  Result<DatabaseHandle> handle = open_database(*runtime, std::move(options));
  // A failed open leaves no core: the runtime's threads end with `runtime` here.
  if (!handle.ok()) return std::move(handle).error();
  return std::make_shared<DatabaseCore>(std::move(path), std::move(runtime), std::move(handle).value(),
                                        values);
}

// ---- Open ----

struct DatabaseObject {
  PyObject_HEAD
  std::shared_ptr<DatabaseCore> core;
};

DatabaseCore& core_of(PyObject* self) noexcept { return *reinterpret_cast<DatabaseObject*>(self)->core; }

// A `path` argument: os.fspath() of it must be a str, which is encoded with the file-system
// encoding. A path holding a NUL byte is the engine's to refuse before any file access.
bool to_path_bytes(PyObject* value, std::string& out) {
  PyRef path(PyOS_FSPath(value));
  if (!path) return false;
  if (!PyUnicode_Check(path.get())) {
    raise_not_an_instance(path.get(), "str");
    return false;
  }
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  out.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

constexpr Parameter kOpenParameters[] = {
    {"path", false, true},
    {"shards", true, false},
    {"config", true, false},
};
constexpr Signature kOpenSignature("open", kOpenParameters);
constexpr Signature kConstructorSignature("Database", kOpenParameters);

// The body shared by open() and Database(): arguments in signature order, the
// configuration, the engine open without the GIL, then the new instance of `type`.
PyObject* open_database_object(PyTypeObject* type, ArgumentReader& reader) {
  std::string path;
  std::optional<std::uint16_t> shards;
  std::optional<ConfigValues> config;
  if (!reader.read(0, path, to_path_bytes)) return nullptr;
  if (!reader.read_optional(1, shards, to_u16)) return nullptr;
  if (!reader.read_optional(2, config, extract_config_argument)) return nullptr;
  ConfigValues values;
  if (!resolve_open_config(shards, config, values)) return nullptr;

  std::optional<std::shared_ptr<DatabaseCore>> core =
      run_native_call([&] { return open_database_native(std::move(path), values); });
  if (!core) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    release_without_gil(*core);
    return nullptr;
  }
  new (&reinterpret_cast<DatabaseObject*>(self)->core) std::shared_ptr<DatabaseCore>(std::move(*core));
  return self;
}

PyObject* open_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kOpenSignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    PyTypeObject* type = database_type();
    return type == nullptr ? nullptr : open_database_object(type, reader);
  });
}

PyObject* database_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kConstructorSignature);
    if (!reader.bind(args, kwargs)) return nullptr;
    return open_database_object(type, reader);
  });
}

// ---- Attributes and repr ----

// pathlib.Path, imported on first use and kept; a failed import is tried again next time.
constinit ClassCell path_class_cell;

PyObject* get_path(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    PyObject* path_class = path_class_cell.get([]() -> PyObject* {
      PyRef module(PyImport_ImportModule("pathlib"));
      return module ? PyObject_GetAttrString(module.get(), "Path") : nullptr;
    });
    if (path_class == nullptr) return nullptr;
    const std::string& path = core_of(self).path();
    PyRef text(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!text) return nullptr;
    return PyObject_CallOneArg(path_class, text.get());
  });
}

PyObject* get_shard_count(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLong(core_of(self).settings().shards);
}

PyObject* get_config(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* { return create_config_object(core_of(self).settings()); });
}

PyObject* get_closed(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    BindingResult<bool> closed = core_of(self).closed();
    if (!closed.ok()) return raise_binding_error(std::move(closed).error());
    return PyBool_FromLong(closed.value());
  });
}

PyObject* get_state(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    BindingResult<const char*> state = core_of(self).state();
    if (!state.ok()) return raise_binding_error(std::move(state).error());
    return PyUnicode_FromString(state.value());
  });
}

// The repr's quoted path: the text between double quotes with the escapes of a quoted
// string literal, and \xHH for every byte that is not valid UTF-8, so any path bytes give
// valid UTF-8 text.

// The code point of a valid UTF-8 sequence starting at `at`; advances `at` past it.
char32_t decode_one(std::string_view text, std::size_t& at) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) code = (code << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3F);
  at += static_cast<std::size_t>(length);
  return code;
}

void append_valid(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t code = decode_one(text, at);
    char escaped[16];
    switch (code) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // The C0 and C1 control characters and DEL are not printable.
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text.substr(start, at - start));
    }
  }
}

std::string quoted_path(std::string_view path_bytes) {
  std::string out = "\"";
  while (!path_bytes.empty()) {
    const std::optional<Utf8Error> error = check_utf8(path_bytes);
    if (!error) {
      append_valid(out, path_bytes);
      break;
    }
    append_valid(out, path_bytes.substr(0, error->valid_up_to));
    const std::size_t invalid =
        error->error_len ? *error->error_len : path_bytes.size() - error->valid_up_to;
    for (std::size_t i = 0; i < invalid; ++i) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x",
                    static_cast<unsigned>(static_cast<std::uint8_t>(path_bytes[error->valid_up_to + i])));
      out += escaped;
    }
    path_bytes.remove_prefix(error->valid_up_to + invalid);
  }
  out += '"';
  return out;
}

PyObject* database_repr(PyObject* self) {
  return guard_entry([&]() -> PyObject* {
    DatabaseCore& core = core_of(self);
    BindingResult<const char*> state = core.state();
    if (!state.ok()) return raise_binding_error(std::move(state).error());
    const std::string text = "Database(path=" + quoted_path(core.path()) +
                             ", shards=" + std::to_string(core.settings().shards) + ", state=\"" +
                             state.value() + "\")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// ---- Sessions and checkpoint ----

constexpr Parameter kSessionParameters[] = {{"routing_key", true, false}};
constexpr Signature kSessionSignature("session", kSessionParameters);

// open_session_native: a new engine session on a copy of the handle, with its routing key.
BindingResult<std::shared_ptr<SessionCore>> open_session_native(DatabaseCore& core,
                                                                std::optional<std::string> routing_key) {
  BindingResult<DatabaseHandle> handle = core.copy_handle();
  if (!handle.ok()) return std::move(handle).error();
  EmbeddedSession handles = open_session(handle.value());
  if (routing_key) {
    Status set = session_set_routing_key(handles.session, std::move(*routing_key));
    if (!set.ok()) return std::move(set).error();
  }
  return std::make_shared<SessionCore>(core.shared_runtime(), std::move(handles));
}

PyObject* database_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kSessionSignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    std::optional<std::string> routing_key;
    if (!reader.read_optional(0, routing_key, to_utf8_text)) return nullptr;
    std::optional<std::shared_ptr<SessionCore>> session = run_native_call(
        [&] { return open_session_native(core_of(self), std::move(routing_key)); });
    if (!session) return nullptr;
    return create_session_object(std::move(*session));
  });
}

constexpr Parameter kCheckpointParameters[] = {
    {"timeout_ms", true, false},
    {"cancellation", true, false},
};
constexpr Signature kCheckpointSignature("checkpoint", kCheckpointParameters);

BindingResult<std::vector<CheckpointShardReport>> checkpoint_native(DatabaseCore& core,
                                                                   RequestOptions options) {
  BindingResult<DatabaseHandle> handle = core.copy_handle();
  if (!handle.ok()) return std::move(handle).error();
  return from_engine(checkpoint_database(core.runtime(), handle.value(), std::move(options)));
}

PyObject* database_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kCheckpointSignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<CancellationToken> cancellation;
    if (!reader.read_optional(0, timeout_ms, to_u64)) return nullptr;
    if (!reader.read_optional(1, cancellation, extract_cancellation_argument)) return nullptr;
    std::optional<RequestOptions> options = build_request_options(timeout_ms, std::move(cancellation));
    if (!options) return nullptr;
    std::optional<std::vector<CheckpointShardReport>> reports =
        run_native_call([&] { return checkpoint_native(core_of(self), std::move(*options)); });
    if (!reports) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict || !dict_set_bool(dict.get(), "busy", checkpoint_busy(*reports)) ||
        !dict_set_bool(dict.get(), "complete", checkpoint_complete(*reports)) ||
        !dict_set_owned(dict.get(), "shards", shard_checkpoints_to_list(*reports))) {
      return nullptr;
    }
    return dict.release();
  });
}

// ---- Close and lifetime ----

enum class CloseOutcome : std::uint8_t { Clean = 0, Forced = 1, AlreadyClosed = 2 };

// close_database_native: the handle is taken first, so the database reads as closed even
// when the engine's shutdown then fails. In a child of fork() the handle is only marked
// closed there: the engine is the parent's.
BindingResult<CloseOutcome> close_database_native(DatabaseCore& core) {
  if (!core.process().is_current()) {
    return core.process().abandon() ? CloseOutcome::Clean : CloseOutcome::AlreadyClosed;
  }
  BindingResult<std::optional<DatabaseHandle>> taken = core.take_handle();
  if (!taken.ok()) return std::move(taken).error();
  std::optional<DatabaseHandle> handle = std::move(taken).value();
  if (!handle) return CloseOutcome::AlreadyClosed;
  Result<bool> forced = close_database(core.runtime(), *handle);
  if (!forced.ok()) return std::move(forced).error();
  return forced.value() ? CloseOutcome::Forced : CloseOutcome::Clean;
}

std::optional<CloseOutcome> close_database_object(PyObject* self) {
  return run_native_call([&] { return close_database_native(core_of(self)); });
}

PyObject* database_close(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    std::optional<CloseOutcome> outcome = close_database_object(self);
    if (!outcome) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict || !dict_set_bool(dict.get(), "already_closed", *outcome == CloseOutcome::AlreadyClosed) ||
        !dict_set_bool(dict.get(), "forced", *outcome == CloseOutcome::Forced)) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* database_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kExitSignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    if (!close_database_object(self)) return nullptr;
    Py_RETURN_FALSE;
  });
}

void database_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<DatabaseCore>& core = reinterpret_cast<DatabaseObject*>(self)->core;
  // In a child of fork() the core is left unreleased: its runtime's threads and its
  // engine's locks and files belong to the parent.
  if (core->process().is_current()) {
    release_without_gil(core);
    core.~shared_ptr();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef open_definition = {
    "open",
    fastcall(open_function),
    METH_FASTCALL | METH_KEYWORDS,
    "open(path, *, shards=None, config=None)\n--\n\n",
};

PyMethodDef database_methods[] = {
    {"session", fastcall(database_session), METH_FASTCALL | METH_KEYWORDS,
     "session($self, *, routing_key=None)\n--\n\n"},
    {"checkpoint", fastcall(database_checkpoint), METH_FASTCALL | METH_KEYWORDS,
     "checkpoint($self, *, timeout_ms=None, cancellation=None)\n--\n\n"},
    {"close", database_close, METH_NOARGS, kCloseDoc},
    {"__enter__", enter_returns_self, METH_NOARGS, kEnterDoc},
    {"__exit__", fastcall(database_exit), METH_FASTCALL | METH_KEYWORDS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef database_getset[] = {
    {"path", get_path, nullptr, nullptr, nullptr},
    {"shard_count", get_shard_count, nullptr, nullptr, nullptr},
    {"config", get_config, nullptr, nullptr, nullptr},
    {"closed", get_closed, nullptr, nullptr, nullptr},
    {"state", get_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot database_slots[] = {
    {Py_tp_doc, const_cast<char*>("Database(path, *, shards=None, config=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(database_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(database_repr)},
    {Py_tp_methods, database_methods},
    {Py_tp_getset, database_getset},
    {0, nullptr},
};

PyType_Spec database_spec = {
    "quorvel._quorvel.Database",
    sizeof(DatabaseObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    database_slots,
};

constinit ClassCell database_cell;

PyTypeObject* database_type() {
  return reinterpret_cast<PyTypeObject*>(
      database_cell.get([] { return create_class_from_spec(database_spec); }));
}

}  // namespace

bool setup_database_class(PyObject* module) { return export_class(module, "Database", database_type()); }

bool setup_open_function(PyObject* module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function(PyCMethod_New(&open_definition, module, module_name.get(), nullptr));
  if (!function) return false;
  PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "the function's __name__ must be a str");
    return false;
  }
  const char* name_text = PyUnicode_AsUTF8(name.get());
  return name_text != nullptr && export_to_module(module, name_text, function.get());
}

}  // namespace quorvel::python
