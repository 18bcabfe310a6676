// ClassCell: a process-wide slot for one class object, created on first use and kept for
// the life of the process, so every module object of a re-import shares it. The creating
// thread holds the cell's mutex and the interpreter lock; a waiter releases the
// interpreter lock before it takes the mutex, so no thread waits on it holding the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "python/gil_release.h"

namespace quorvel::python {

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

}  // namespace quorvel::python
