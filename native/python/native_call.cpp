#include "python/native_call.h"

#include <cstring>

#include "control/suspended_requests.h"

namespace quorvel::python {
namespace {

constinit ClassCell fatal_failure_cell;

PyObject* fatal_failure_class() {
  return fatal_failure_cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "quorvel._quorvel.FatalNativeFailure",
        "A failure inside Quorvel's native code that ended the call.", PyExc_BaseException,
        nullptr);
  });
}

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// threading.main_thread().ident, or none when it cannot be read. A child of fork() has its
// own main thread (the one that forked), so the value is kept per fork generation. Read and
// written with the interpreter lock held.
struct MainThread {
  std::uint64_t generation = 0;
  bool known = false;
  unsigned long ident = 0;
};
MainThread main_thread;

bool read_main_thread_ident(unsigned long& ident) {
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef value(thread ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
  if (value) ident = PyLong_AsUnsignedLong(value.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();  // then no handler runs during the call, as without this check
    return false;
  }
  return static_cast<bool>(value);
}

}  // namespace

void raise_fatal_failure(const char* message) {
  PyObject* exception_class = nullptr;
  try {
    exception_class = fatal_failure_class();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    exception_class = nullptr;
  }
  if (exception_class == nullptr) {
    PyErr_Clear();
    exception_class = PyExc_SystemError;
  }
  // "replace": a failure text that is not UTF-8 must still reach Python.
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                        "replace");
  if (text == nullptr) return;  // the decoding error (memory) stays set
  PyErr_SetObject(exception_class, text);
  Py_DECREF(text);
}

PyObject* raise_python_error(ExceptionClass exception_class, std::string_view message) {
  PyObject* exception_type = python::exception_class(exception_class);
  // "replace": an engine message carrying stray non-UTF-8 bytes (a path, say) must still
  // reach Python as its own exception, not as a decoding error.
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(exception_type, text.get());
  return nullptr;
}

PyObject* raise_binding_error(BindingError error) {
  return std::visit(
      Overloaded{
          [](EngineError& engine) {
            return raise_python_error(exception_class_for(engine.kind()), engine.diagnostic());
          },
          [](BindingError::Closed& closed) {
            return raise_python_error(ExceptionClass::FailedPreconditionError,
                                      std::string("Quorvel ") + closed.object_word + " is closed");
          },
          [](BindingError::Internal& internal) {
            return raise_python_error(ExceptionClass::InternalError, internal.message);
          },
          [](BindingError::NativeFault&) {
            return raise_python_error(ExceptionClass::InternalError,
                                      "Quorvel native operation panicked");
          },
      },
      error.detail);
}

bool runs_signal_handlers() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  const std::uint64_t generation = fork_generation();
  if (!main_thread.known || main_thread.generation != generation) {
    unsigned long ident = 0;
    if (!read_main_thread_ident(ident)) return false;
    main_thread = {generation, true, ident};
  }
  return PyThread_get_thread_ident() == main_thread.ident;
}

bool SignalCheck::check() {
  PyEval_RestoreThread(released_);
  bool raised = false;
  {
    // What a handler calls runs beneath this thread's requests (suspended_requests.h).
    SuspendRequestsOnThread suspended;
    raised = PyErr_CheckSignals() != 0;
  }
  if (raised) PyErr_Fetch(&type_, &value_, &traceback_);
  released_ = PyEval_SaveThread();
  return raised;
}

bool SignalCheck::raise_pending() noexcept {
  if (type_ == nullptr) return false;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  return true;
}

std::optional<RequestOptions> build_request_options(std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<CancellationToken> cancellation) {
  Result<RequestOptions> options = request_options_from_call(timeout_ms, std::move(cancellation));
  if (options.ok()) return std::move(options).value();
  raise_binding_error({std::move(options).error()});
  return std::nullopt;
}

}  // namespace quorvel::python
