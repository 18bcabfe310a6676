// The argument rule of every Python member: the call is first matched against the
// member's Signature (surplus, unknown, repeated and missing arguments are refused before
// any conversion), then values are converted one by one in signature order; a failed
// conversion keeps its class and message and gets the note "while processing '<name>'".
// Used with the interpreter lock held; values are borrowed from the call's arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/invariant.h"

namespace quorvel::python {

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

  // The value given for a parameter (borrowed), or null when it was omitted.
  PyObject* value(std::size_t index) const noexcept { return values_[index]; }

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

}  // namespace quorvel::python
