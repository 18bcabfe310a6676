/*
 * Maps each kind of BindingError to a PendingPythonError by visiting its variant. It also raises a
 * pending error into the interpreter as an exception of the named class, with the message decoded
 * from UTF-8. Only raise needs the interpreter.
 */
#include "python/binding_error.h"

#include "python/binding.h"

namespace quorvel::python {
namespace {

// Combines the lambdas below into one overload set, so std::visit picks the handler matching the
// alternative held.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

PyObject* PendingPythonError::raise() const {
  PyObject* exception_type = python::exception_class(exception_class_);
  // "replace": an engine message carrying stray non-UTF-8 bytes (a path, say) must still
  // reach Python as its own exception, not as a decoding error.
  PyRef text(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()),
                                  "replace"));
  // If decoding fails, text is null and the decoder's own Python error stays set instead; null is
  // returned in both cases.
  if (text) PyErr_SetObject(exception_type, text.get());
  return nullptr;
}

PendingPythonError raise_binding_error(BindingError error) {
  // error is taken by value and its detail visited as an lvalue, so the Internal handler can move
  // the message out instead of copying it.
  return std::visit(
      Overloaded{
          [](EngineError& engine) {
            return PendingPythonError(exception_class_for(engine.kind()), engine.diagnostic());
          },
          [](BindingError::Closed& closed) {
            return PendingPythonError(ExceptionClass::FailedPreconditionError,
                                      std::string("Quorvel ") + closed.object_word + " is closed");
          },
          [](BindingError::Internal& internal) {
            return PendingPythonError(ExceptionClass::InternalError, std::move(internal.message));
          },
          [](BindingError::NativeFault&) {
            return PendingPythonError(ExceptionClass::InternalError,
                                      "Quorvel native operation panicked");
          },
      },
      error.detail);
}

}  // namespace quorvel::python
