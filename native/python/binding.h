// The binding's thin layer over the CPython C API: owned references, releasing the
// interpreter lock, process-wide texts and class objects, module exports, and the argument
// rule of every Python member. Everything here runs with the interpreter lock held, except
// the work run_without_gil runs; the two process-wide slots say what guards them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "common/invariant.h"

namespace quorvel::python {

// ---- Owned references ----

// PyRef: an owned (strong) reference to a Python object, released when the holder dies.
// Holders live on threads that hold the interpreter lock; moving transfers ownership.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (null allowed, e.g. from a failed API call).
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (e.g. as a return value to the interpreter).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

// ---- Releasing the interpreter lock ----

// The lock is taken back by an explicit call on the normal return path, never by a
// destructor: while the interpreter finalizes, CPython ends a thread that takes the lock
// back (a daemon thread) with pthread_exit, and that forced unwind can pass neither a
// destructor nor any other noexcept frame. So every frame from such a re-take up to the C
// entry lets it through: none is noexcept, and a catch (...) on the way first catches
// ForcedUnwind and rethrows it. Those frames hold no Python reference, whose release would
// then run without the lock.
using ForcedUnwind = abi::__forced_unwind;

// Runs `work`, which must not throw, with the interpreter lock released, then takes the
// lock back; that re-take may end the thread (above).
template <typename Work>
void run_without_gil(Work&& work) {
  static_assert(std::is_nothrow_invocable_v<Work&>, "work without the interpreter lock must not throw");
  PyThreadState* const released = PyEval_SaveThread();
  work();
  PyEval_RestoreThread(released);
}

// Drops a shared reference with the interpreter lock released, for a last release that may
// drain an engine, close its storage or join threads.
template <typename T>
void release_without_gil(std::shared_ptr<T>& owned) {
  run_without_gil([&]() noexcept { owned.reset(); });
}

// ---- Process-wide texts and classes ----

// InternedText: a process-wide Python str made on first use and kept for the life of the
// process, for the dict keys and fixed texts every result repeats, so a result costs no
// string creation or interning lookup for them. Read and filled only with the interpreter
// lock held, which guards the slot.
class InternedText {
 public:
  explicit constexpr InternedText(const char* text) noexcept : text_(text) {}
  InternedText(const InternedText&) = delete;
  InternedText& operator=(const InternedText&) = delete;

  // A borrowed reference, or null with a Python error; a failed creation is retried later.
  PyObject* get() {
    if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
    return object_;
  }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// ClassCell: a process-wide slot for one class object, created on first use and kept for
// the life of the process, so every module object of a re-import shares it. The creating
// thread holds the cell's mutex and the interpreter lock; a waiter releases the
// interpreter lock before it takes the mutex, so no thread waits on it holding the lock.
class ClassCell {
 public:
  constexpr ClassCell() noexcept = default;
  ClassCell(const ClassCell&) = delete;
  ClassCell& operator=(const ClassCell&) = delete;

  // The class as a borrowed reference, or null with a Python error set. `create` returns a
  // new reference, or null with a Python error; a failed creation leaves the cell empty.
  template <typename Create>
  PyObject* get(Create&& create) {
    if (PyObject* ready = object_.load(std::memory_order_acquire)) return ready;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    std::exception_ptr lock_failure;
    run_without_gil([&]() noexcept {
      try {
        lock.lock();
      } catch (...) {
        lock_failure = std::current_exception();
      }
    });
    if (lock_failure) std::rethrow_exception(lock_failure);
    if (PyObject* ready = object_.load(std::memory_order_acquire)) return ready;
    PyObject* created = create();
    if (created != nullptr) object_.store(created, std::memory_order_release);
    return created;
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
  std::mutex mutex_;
};

// Creates a class from its static definition. On failure the host's error is replaced
// by SystemError "failed to create class <name>", with the host's error as its cause.
PyObject* create_class_from_spec(PyType_Spec& spec);

// ---- Module exports ----

// Adds one public name to a module object: the name goes into the module's __all__ list,
// then the attribute is set. `value` is borrowed. False with a Python error set when
// __all__ is not a list or the attribute cannot be set; a failed append to __all__ throws
// InvariantFailure.
bool export_to_module(PyObject* module, const char* name, PyObject* value);

// Exports one of our classes under `name`; a null `type` (its creation failed, with the
// Python error set) is passed on as false.
bool export_class(PyObject* module, const char* name, PyTypeObject* type);

// ---- Members ----

// A METH_FASTCALL | METH_KEYWORDS member as the PyCFunction a PyMethodDef entry stores; the
// interpreter reads the flags and calls it back with its real signature.
template <typename Function>
PyCFunction fastcall(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The argument rule of every Python member: the call is first matched against the
// member's Signature (surplus, unknown, repeated and missing arguments are refused before
// any conversion), then values are converted one by one in signature order; a failed
// conversion keeps its class and message and gets the note "while processing '<name>'".
// Values are borrowed from the call's arguments.
struct Parameter {
  const char* name;
  bool keyword_only;
  bool required;
};

// A member's parameter list: positional-or-keyword parameters first, then keyword-only.
class Signature {
 public:
  static constexpr std::size_t kMaxParameters = 12;

  constexpr Signature(const char* callable, std::span<const Parameter> parameters = {})
      : callable_(callable), parameters_(parameters) {
    if (parameters.size() > kMaxParameters) throw InvariantFailure("too many parameters");
    while (positional_count_ < parameters.size() && !parameters[positional_count_].keyword_only) {
      ++positional_count_;
    }
  }

  const char* callable() const noexcept { return callable_; }
  std::span<const Parameter> parameters() const noexcept { return parameters_; }
  std::size_t positional_count() const noexcept { return positional_count_; }

 private:
  const char* callable_;  // shown in argument errors as "<callable>()"
  std::span<const Parameter> parameters_;
  std::size_t positional_count_ = 0;
};

// Converts one Python value; false with a Python error set on failure.
template <typename T>
using Converter = bool (*)(PyObject* value, T& out);

// The host's integer conversions: an int, or an object with __index__. A negative value or
// one too wide raises OverflowError; anything else (None included) TypeError.
bool to_u64(PyObject* value, std::uint64_t& out);
bool to_u16(PyObject* value, std::uint16_t& out);

// A str (or subclass) as its UTF-8 text; TypeError for anything else, and the
// interpreter's UnicodeEncodeError for a lone surrogate.
bool to_utf8_text(PyObject* value, std::string& out);

// TypeError "'<type of value>' object is not an instance of '<class_name>'", for
// arguments that must be an instance of one of our classes (none can be subclassed).
void raise_not_an_instance(PyObject* value, const char* class_name);

// Adds "while processing '<name>'" to the current exception; if that fails, the exception
// is left as it was.
void add_argument_note(const char* name) noexcept;

class ArgumentReader {
 public:
  explicit ArgumentReader(const Signature& signature) noexcept : signature_(signature) {}

  // Matches a positional tuple and an optional keyword dict (constructors, METH_VARARGS).
  [[nodiscard]] bool bind(PyObject* args, PyObject* kwargs);
  // Matches a vectorcall (METH_FASTCALL | METH_KEYWORDS).
  [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // Converts a given value into `out`; an omitted one leaves `out` (its default) alone.
  template <typename T>
  [[nodiscard]] bool read(std::size_t index, T& out, Converter<T> convert) {
    PyObject* given = values_[index];
    return given == nullptr || convert_noted(index, given, out, convert);
  }

  // For a parameter whose default is None: None and omission both leave `out` empty.
  template <typename T>
  [[nodiscard]] bool read_optional(std::size_t index, std::optional<T>& out, Converter<T> convert) {
    PyObject* given = values_[index];
    if (given == nullptr || given == Py_None) return true;
    T converted{};
    if (!convert_noted(index, given, converted, convert)) return false;
    out = std::move(converted);
    return true;
  }

 private:
  template <typename T>
  bool convert_noted(std::size_t index, PyObject* given, T& out, Converter<T> convert) {
    if (convert(given, out)) return true;
    add_argument_note(signature_.parameters()[index].name);
    return false;
  }

  bool bind_positional(PyObject* const* args, Py_ssize_t nargs);
  bool bind_keyword(PyObject* name, PyObject* value);
  bool check_required();

  const Signature& signature_;
  PyObject* values_[Signature::kMaxParameters] = {};
};

// The context-manager members that Database, Session and Cursor share: one __enter__ body
// that returns the object itself, and the parameter list of their __exit__ (three required
// parameters, never looked at).
inline constexpr Parameter kExitParameters[] = {
    {"_exception_type", false, true},
    {"_exception", false, true},
    {"_traceback", false, true},
};
inline constexpr Signature kExitSignature("__exit__", kExitParameters);

inline PyObject* enter_returns_self(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

inline constexpr char kEnterDoc[] = "__enter__($self)\n--\n\n";
inline constexpr char kExitDoc[] = "__exit__($self, _exception_type, _exception, _traceback)\n--\n\n";
inline constexpr char kCloseDoc[] = "close($self)\n--\n\n";

}  // namespace quorvel::python
