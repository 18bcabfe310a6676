// InternedText: a process-wide Python str made on first use and kept for the life of the
// process, for the dict keys and fixed texts every result repeats, so a result costs no
// string creation or interning lookup for them. Read and filled only with the interpreter
// lock held, which guards the slot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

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

}  // namespace quorvel::python
