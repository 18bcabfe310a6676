/*
 * Implements the Python Session class over a shared SessionCore. Each request method binds and
 * reads its arguments with the GIL held, then runs the engine call through run_native_call and
 * converts the outcome into dicts, lists or a cursor. Inside the native call a copy of the core's
 * handles is taken, and that copy is dropped before the GIL returns. Close takes the handles out
 * of the core, so later requests fail as closed and the state getter reports "closed" without an
 * engine call. The class is made from its spec on first use and kept in a ClassCell; instances
 * come only from create_session_object.
 */
#include "python/session.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding.h"
#include "python/cancellation_token.h"
#include "python/cursor.h"
#include "python/native_call.h"
#include "python/result_conversion.h"
#include "python/value_conversion.h"

namespace quorvel::python {
namespace {

// The process-wide class, made from the PyType_Spec at the end of this file on first use; null
// with a Python error when it cannot be created.
PyTypeObject* session_type();

// The core is built in place by create_session_object, since tp_alloc runs no C++ constructor, and
// it is ended explicitly in session_dealloc.
struct SessionObject {
  PyObject_HEAD
  std::shared_ptr<SessionCore> core;
};

// Assumes self is a SessionObject whose core was constructed; the pointer is dereferenced without
// a null check.
SessionCore& core_of(PyObject* self) noexcept { return *reinterpret_cast<SessionObject*>(self)->core; }

// A native operation on a copy of the session's handles: the copy is taken under the
// handle lock (Closed("session") once closed) and released before the GIL is taken back.
template <typename EngineCall>
auto run_session_call(PyObject* self, EngineCall&& call) {
  SessionCore& core = core_of(self);
  using Outcome = decltype(from_engine(call(core.runtime(), std::declval<const EmbeddedSession&>())));
  return run_native_call([&]() -> Outcome {
    // The copy is taken here, inside the operation and so without the GIL. Its shared_ptr goes out
    // of scope when this lambda returns, before run_native_call restores the thread.
    BindingResult<std::shared_ptr<const EmbeddedSession>> handles = core.copy_handles();
    if (!handles.ok()) return std::move(handles).error();
    return from_engine(call(core.runtime(), *handles.value()));
  });
}

// ---- Requests: execute, query, query_logical, cursor, logical_cursor, migrate ----

constexpr std::size_t kDefaultBatchSize = 1000;

// batch_size keeps its default of 1000 for shapes without that parameter. The engine calls move
// sql, params and options out, but batch_size stays readable afterwards.
struct RequestArguments {
  std::string sql;
  std::vector<SqlValue> params;
  std::size_t batch_size = kDefaultBatchSize;
  RequestOptions options;
};

// Which of the optional parameters a request method has besides sql, timeout_ms and
// cancellation; they stand in this order in its signature.
struct RequestShape {
  bool params;
  bool batch_size;
};

// Arguments in signature order, then the parameter values (raised without a note), then
// the request options. Nothing reaches the engine unless all of them pass.
bool read_request(ArgumentReader& reader, RequestShape shape, RequestArguments& out) {
  // Positions follow the signature: timeout_ms is index 2 for a statement, 3 for a cursor (after
  // sql, params and batch_size) and 1 for migrate, matching the Parameter arrays below.
  std::size_t index = 0;
  if (!reader.read(index++, out.sql, to_utf8_text)) return false;
  std::optional<PyRef> items;
  if (shape.params && !reader.read_optional(index++, items, read_params_argument)) return false;
  if (shape.batch_size) {
    std::uint64_t batch_size = kDefaultBatchSize;
    if (!reader.read(index++, batch_size, to_u64)) return false;
    out.batch_size = static_cast<std::size_t>(batch_size);
  }
  std::optional<std::uint64_t> timeout_ms;
  std::optional<CancellationToken> cancellation;
  if (!reader.read_optional(index++, timeout_ms, to_u64)) return false;
  if (!reader.read_optional(index++, cancellation, extract_cancellation_argument)) return false;
  // Without a params argument out.params stays empty.
  if (items && !params_from_python(items->get(), out.params)) return false;
  // The deadline is fixed here, so the argument conversion above does not count toward the
  // timeout, but everything after the GIL is released does.
  std::optional<RequestOptions> options = build_request_options(timeout_ms, std::move(cancellation));
  if (!options) return false;
  out.options = std::move(*options);
  return true;
}

// Each array's order must match the indices read_request reads for the shape paired with it below.
constexpr Parameter kStatementParameters[] = {
    {"sql", false, true},
    {"params", false, false},
    {"timeout_ms", true, false},
    {"cancellation", true, false},
};
constexpr Parameter kCursorParameters[] = {
    {"sql", false, true},
    {"params", false, false},
    {"batch_size", true, false},
    {"timeout_ms", true, false},
    {"cancellation", true, false},
};
constexpr Parameter kMigrateParameters[] = {
    {"sql", false, true},
    {"timeout_ms", true, false},
    {"cancellation", true, false},
};
// Each shape says which optional positions its parameter array has: both params and batch_size for
// cursors, neither for migrate.
constexpr RequestShape kStatementShape{true, false};
constexpr RequestShape kCursorShape{true, true};
constexpr RequestShape kMigrateShape{false, false};

constexpr Signature kExecuteSignature("execute", kStatementParameters);
constexpr Signature kQuerySignature("query", kStatementParameters);
constexpr Signature kQueryLogicalSignature("query_logical", kStatementParameters);
constexpr Signature kCursorSignature("cursor", kCursorParameters);
constexpr Signature kLogicalCursorSignature("logical_cursor", kCursorParameters);
constexpr Signature kMigrateSignature("migrate", kMigrateParameters);

// The entry of a request method: binds and reads its arguments, then hands them to `body`.
template <typename Body>
PyObject* request_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const Signature& signature, RequestShape shape, Body&& body) {
  // A bind or read failure returns null before any engine work; guard_entry turns a C++ exception
  // from any step into FatalNativeFailure.
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(signature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    RequestArguments arguments;
    if (!read_request(reader, shape, arguments)) return nullptr;
    return body(arguments);
  });
}

// execute_native, query_native, query_logical_native: the engine's request on a copy of
// the session's handles (Closed("session") once closed). Run without the GIL; the copy is
// released before it is taken back.
BindingResult<ExecuteOutcome> execute_native(SessionCore& core, RequestArguments& arguments) {
  BindingResult<std::shared_ptr<const EmbeddedSession>> handles = core.copy_handles();
  if (!handles.ok()) return std::move(handles).error();
  // sql, params and options are moved into the engine call; afterwards only batch_size in
  // `arguments` still holds its value.
  return from_engine(session_execute(core.runtime(), *handles.value(), std::move(arguments.sql),
                                     std::move(arguments.params), std::move(arguments.options)));
}

BindingResult<QueryOutcome> query_native(SessionCore& core, RequestArguments& arguments) {
  BindingResult<std::shared_ptr<const EmbeddedSession>> handles = core.copy_handles();
  if (!handles.ok()) return std::move(handles).error();
  return from_engine(session_query(core.runtime(), *handles.value(), std::move(arguments.sql),
                                   std::move(arguments.params), std::move(arguments.options)));
}

BindingResult<LogicalQueryOutcome> query_logical_native(SessionCore& core, RequestArguments& arguments) {
  BindingResult<std::shared_ptr<const EmbeddedSession>> handles = core.copy_handles();
  if (!handles.ok()) return std::move(handles).error();
  return from_engine(session_query_logical(core.runtime(), *handles.value(), std::move(arguments.sql),
                                           std::move(arguments.params), std::move(arguments.options)));
}

PyObject* session_execute_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return request_entry(args, nargs, kwnames, kExecuteSignature, kStatementShape,
                       [&](RequestArguments& arguments) -> PyObject* {
                         // The lambda captures by reference and runs with the GIL released; the
                         // outcome is turned into a dict only after the GIL is back.
                         std::optional<ExecuteOutcome> outcome =
                             run_native_call([&] { return execute_native(core_of(self), arguments); });
                         if (!outcome) return nullptr;
                         return execute_result_to_dict(outcome->shard, outcome->rows_affected);
                       });
}

PyObject* session_query_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return request_entry(args, nargs, kwnames, kQuerySignature, kStatementShape,
                       [&](RequestArguments& arguments) -> PyObject* {
                         std::optional<QueryOutcome> outcome =
                             run_native_call([&] { return query_native(core_of(self), arguments); });
                         if (!outcome) return nullptr;
                         // A single-shard query is passed as a one-element array, so it shares
                         // query_result_to_dict with the logical form, whose outcome carries its
                         // own shard list.
                         const ShardIndex shards[] = {outcome->shard};
                         return query_result_to_dict(shards, outcome->result);
                       });
}

PyObject* session_query_logical_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return request_entry(args, nargs, kwnames, kQueryLogicalSignature, kStatementShape,
                       [&](RequestArguments& arguments) -> PyObject* {
                         std::optional<LogicalQueryOutcome> outcome = run_native_call(
                             [&] { return query_logical_native(core_of(self), arguments); });
                         if (!outcome) return nullptr;
                         return query_result_to_dict(outcome->shards, outcome->result);
                       });
}

// The query runs to completion before the batch size is looked at.
PyObject* session_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return request_entry(args, nargs, kwnames, kCursorSignature, kCursorShape,
                       [&](RequestArguments& arguments) -> PyObject* {
                         std::optional<QueryOutcome> outcome =
                             run_native_call([&] { return query_native(core_of(self), arguments); });
                         if (!outcome) return nullptr;
                         // The cursor takes ownership of the complete result. batch_size is still
                         // valid here because the engine call moved only sql, params and options.
                         return create_cursor_object({outcome->shard}, std::move(outcome->result),
                                                     arguments.batch_size);
                       });
}

PyObject* session_logical_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return request_entry(args, nargs, kwnames, kLogicalCursorSignature, kCursorShape,
                       [&](RequestArguments& arguments) -> PyObject* {
                         std::optional<LogicalQueryOutcome> outcome = run_native_call(
                             [&] { return query_logical_native(core_of(self), arguments); });
                         if (!outcome) return nullptr;
                         return create_cursor_object(std::move(outcome->shards),
                                                     std::move(outcome->result), arguments.batch_size);
                       });
}

PyObject* session_migrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return request_entry(args, nargs, kwnames, kMigrateSignature, kMigrateShape,
                       [&](RequestArguments& arguments) -> PyObject* {
                         // migrate_request's value, a vector of shard indexes, becomes a Python
                         // list of ints.
                         std::optional<std::vector<ShardIndex>> shards = run_session_call(
                             self, [&](Runtime& runtime, const EmbeddedSession& session) {
                               return migrate_request(runtime, session, std::move(arguments.sql),
                                                      std::move(arguments.options));
                             });
                         if (!shards) return nullptr;
                         return shards_to_list(*shards);
                       });
}

// ---- Routing key, status, state ----

constexpr Parameter kSetRoutingKeyParameters[] = {{"routing_key", false, true}};
constexpr Signature kSetRoutingKeySignature("set_routing_key", kSetRoutingKeyParameters);

PyObject* session_set_routing_key_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kSetRoutingKeySignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    std::string routing_key;
    if (!reader.read(0, routing_key, to_utf8_text)) return nullptr;
    // has_value only separates success from failure: false means run_native_call has already set
    // the Python exception.
    const bool set = run_session_call(self, [&](Runtime&, const EmbeddedSession& session) {
                       return session_set_routing_key(session.session, std::move(routing_key));
                     }).has_value();
    if (!set) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* session_clear_routing_key_entry(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    const bool cleared = run_session_call(self, [](Runtime&, const EmbeddedSession& session) {
                           return session_clear_routing_key(session.session);
                         }).has_value();
    if (!cleared) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* get_routing_key(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    // Two layers: the outer optional is empty when the call failed with an exception set, and the
    // inner one is empty when the session has no routing key, which returns None.
    std::optional<std::optional<std::string>> key =
        run_session_call(self, [](Runtime&, const EmbeddedSession& session) {
          return session_routing_key(session.session);
        });
    if (!key) return nullptr;
    if (!*key) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize((*key)->data(), static_cast<Py_ssize_t>((*key)->size()));
  });
}

// Whole milliseconds of a duration, the remainder dropped.
std::uint64_t whole_millis(std::chrono::nanoseconds span) noexcept {
  // Negative and zero spans give 0; otherwise integer division drops the remainder, e.g. 1'999'999
  // ns gives 1 ms.
  return span.count() <= 0 ? 0 : static_cast<std::uint64_t>(span.count()) / 1'000'000U;
}

PyObject* session_status_entry(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    std::optional<SessionStatusReport> status = run_session_call(
        self, [](Runtime&, const EmbeddedSession& session) { return session_status_report(session); });
    if (!status) return nullptr;
    std::optional<std::uint64_t> request_timeout_ms;
    // request_timeout_ms stays empty when the session has no request timeout, and it is then
    // stored as None.
    if (status->request_timeout) request_timeout_ms = whole_millis(*status->request_timeout);
    PyRef dict(PyDict_New());
    // Keys are inserted in this order, and the chain stops at the first failure, releasing the
    // partly filled dict.
    if (!dict || !dict_set_unsigned(dict.get(), "shards", status->shards) ||
        !dict_set_unsigned(dict.get(), "max_blocking_workers", status->max_blocking_workers) ||
        !dict_set_unsigned(dict.get(), "connections_per_shard", status->connections_per_shard) ||
        !dict_set_unsigned(dict.get(), "queue_capacity_per_shard", status->queue_capacity_per_shard) ||
        !dict_set_unsigned(dict.get(), "max_result_rows", status->max_result_rows) ||
        !dict_set_unsigned(dict.get(), "max_result_bytes", status->max_result_bytes) ||
        !dict_set_optional_unsigned(dict.get(), "request_timeout_ms", request_timeout_ms) ||
        !dict_set_unsigned(dict.get(), "shutdown_grace_ms", whole_millis(status->shutdown_grace))) {
      return nullptr;
    }
    return dict.release();
  });
}

// session_state_native: "closed" without an engine call once the handles are gone.
PyObject* get_state(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    SessionCore& core = core_of(self);
    // copy_handles_if_open yields a null pointer once the handles were taken, which counts as
    // closed; only an error result from it raises.
    std::optional<bool> closed = run_native_call([&]() -> BindingResult<bool> {
      BindingResult<std::shared_ptr<const EmbeddedSession>> handles = core.copy_handles_if_open();
      if (!handles.ok()) return std::move(handles).error();
      return handles.value() == nullptr || session_is_closed(handles.value()->session);
    });
    if (!closed) return nullptr;
    return PyUnicode_FromString(*closed ? "closed" : "ready");
  });
}

PyObject* get_database_state(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    // Read directly with the GIL held, not through run_native_call.
    BindingResult<LifecycleState> state = core_of(self).database_state();
    if (!state.ok()) return raise_binding_error(std::move(state).error());
    switch (state.value()) {
      case LifecycleState::Running:
        return PyUnicode_FromString("running");
      case LifecycleState::Draining:
        return PyUnicode_FromString("draining");
      // Stopped, and any value the switch does not name, falls through to "stopped".
      case LifecycleState::Stopped:
        break;
    }
    return PyUnicode_FromString("stopped");
  });
}

PyObject* get_closed(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    // Also read with the GIL held; an error from the core is raised by its class through
    // raise_binding_error.
    BindingResult<bool> closed = core_of(self).closed();
    if (!closed.ok()) return raise_binding_error(std::move(closed).error());
    return PyBool_FromLong(closed.value());
  });
}

PyObject* session_repr(PyObject* self) {
  return guard_entry([&]() -> PyObject* {
    BindingResult<bool> closed = core_of(self).closed();
    if (!closed.ok()) return raise_binding_error(std::move(closed).error());
    return PyUnicode_FromString(closed.value() ? "Session(state=\"closed\")" : "Session(state=\"ready\")");
  });
}

// ---- Close and lifetime ----

// close_session_native: the handles are taken first, so the session stays closed whatever
// the engine reports; a second close makes no engine call.
bool close_session(PyObject* self) {
  // Shared by close and __exit__; true on success, false with a Python error set.
  SessionCore& core = core_of(self);
  return run_native_call([&]() -> BindingResult<std::monostate> {
           BindingResult<std::shared_ptr<const EmbeddedSession>> taken = core.take_handles();
           if (!taken.ok()) return std::move(taken).error();
           // The value session_close returns, if any, is not inspected; an error from take_handles
           // is the only way this close fails.
           if (taken.value()) session_close(taken.value()->session);
           return std::monostate{};
         })
      .has_value();
}

PyObject* session_close_entry(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    if (!close_session(self)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* session_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kExitSignature);
    // The arguments are bound against kExitSignature but never read; a binding failure raises
    // before the session is closed.
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    if (!close_session(self)) return nullptr;
    // Returning False lets an exception raised in the with block propagate after the close.
    Py_RETURN_FALSE;
  });
}

void session_dealloc(PyObject* self) {
  // The type is saved first because the instance holds a reference to its heap type. That
  // reference is dropped only after tp_free, when self's memory is gone.
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<SessionCore>& core = reinterpret_cast<SessionObject*>(self)->core;
  // In a child of fork() the core is left unreleased, as a Database's is.
  if (core->process().is_current()) {
    release_without_gil(core);
    // tp_free runs no C++ destructor, so the shared_ptr placed by create_session_object is ended
    // here, after release_without_gil has been given it.
    core.~shared_ptr();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

PyObject* create_session_object(std::shared_ptr<SessionCore> core) {
  PyTypeObject* type = session_type();
  // A null from session_type or from tp_alloc leaves a Python error set, and both take the same
  // path.
  PyObject* self = type == nullptr ? nullptr : type->tp_alloc(type, 0);
  if (self == nullptr) {
    // The core is still handed to release_without_gil, the same step session_dealloc uses, so a
    // failed allocation disposes of it the way a dealloc would.
    release_without_gil(core);
    return nullptr;
  }
  // Placement new because tp_alloc hands back zeroed memory in which no shared_ptr exists yet.
  new (&reinterpret_cast<SessionObject*>(self)->core) std::shared_ptr<SessionCore>(std::move(core));
  return self;
}

namespace {

// Each docstring starts with the "name($self, ...)\n--\n\n" form that CPython reads as the
// method's text signature. It is kept in step with the Signature each entry binds against.
PyMethodDef session_methods[] = {
    {"set_routing_key", fastcall(session_set_routing_key_entry), METH_FASTCALL | METH_KEYWORDS,
     "set_routing_key($self, routing_key)\n--\n\n"},
    {"clear_routing_key", session_clear_routing_key_entry, METH_NOARGS,
     "clear_routing_key($self)\n--\n\n"},
    {"migrate", fastcall(session_migrate), METH_FASTCALL | METH_KEYWORDS,
     "migrate($self, sql, *, timeout_ms=None, cancellation=None)\n--\n\n"},
    {"execute", fastcall(session_execute_entry), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, sql, params=None, *, timeout_ms=None, cancellation=None)\n--\n\n"},
    {"query", fastcall(session_query_entry), METH_FASTCALL | METH_KEYWORDS,
     "query($self, sql, params=None, *, timeout_ms=None, cancellation=None)\n--\n\n"},
    {"query_logical", fastcall(session_query_logical_entry), METH_FASTCALL | METH_KEYWORDS,
     "query_logical($self, sql, params=None, *, timeout_ms=None, cancellation=None)\n--\n\n"},
    {"cursor", fastcall(session_cursor), METH_FASTCALL | METH_KEYWORDS,
     "cursor($self, sql, params=None, *, batch_size=1000, timeout_ms=None, cancellation=None)"
     "\n--\n\n"},
    {"logical_cursor", fastcall(session_logical_cursor), METH_FASTCALL | METH_KEYWORDS,
     "logical_cursor($self, sql, params=None, *, batch_size=1000, timeout_ms=None, "
     "cancellation=None)\n--\n\n"},
    {"status", session_status_entry, METH_NOARGS, "status($self)\n--\n\n"},
    {"close", session_close_entry, METH_NOARGS, kCloseDoc},
    {"__enter__", enter_returns_self, METH_NOARGS, kEnterDoc},
    {"__exit__", fastcall(session_exit), METH_FASTCALL | METH_KEYWORDS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so all four attributes are read-only from Python.
PyGetSetDef session_getset[] = {
    {"closed", get_closed, nullptr, nullptr, nullptr},
    {"state", get_state, nullptr, nullptr, nullptr},
    {"database_state", get_database_state, nullptr, nullptr, nullptr},
    {"routing_key", get_routing_key, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(session_repr)},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code from calling Session(), so
// create_session_object is the only way to make one. IMMUTABLETYPE forbids setting attributes on
// the class.
PyType_Spec session_spec = {
    "quorvel._quorvel.Session",
    sizeof(SessionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    session_slots,
};

constinit ClassCell session_cell;

// Both create_session_object and setup_session_class reach the class through here.
PyTypeObject* session_type() {
  return reinterpret_cast<PyTypeObject*>(
      session_cell.get([] { return create_class_from_spec(session_spec); }));
}

}  // namespace

// The module attribute is named "Session", while the spec gives the full name
// quorvel._quorvel.Session.
bool setup_session_class(PyObject* module) { return export_class(module, "Session", session_type()); }

}  // namespace quorvel::python
