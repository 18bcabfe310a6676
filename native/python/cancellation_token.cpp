/*
 * Defines the Python CancellationToken class. Each instance embeds one engine CancellationToken,
 * built in place after allocation and destroyed before the memory is freed. cancel() and the
 * cancelled getter call straight through to that token. extract_cancellation_argument assigns the
 * token out of an instance of exactly this class, so the caller's copy shares its state. The class
 * object is built once per process through a ClassCell and exported by
 * setup_cancellation_token_class.
 */
#include "python/cancellation_token.h"

#include <new>
#include <optional>
#include <utility>

#include "python/binding.h"
#include "python/native_call.h"

namespace quorvel::python {
namespace {

// The process-wide class, made from the PyType_Spec at the end of this file on first use; null
// with a Python error when it cannot be created.
PyTypeObject* cancellation_token_type();

// The spec's basic size is sizeof this struct; token is only alive between cancellation_token_new
// and cancellation_token_dealloc.
struct CancellationTokenObject {
  PyObject_HEAD
  CancellationToken token;
};

CancellationToken& token_of(PyObject* self) noexcept {
  return reinterpret_cast<CancellationTokenObject*>(self)->token;
}

constexpr Signature kConstructorSignature("CancellationToken");

// The token is made before tp_alloc, so running out of memory for its shared state needs no
// cleanup of a half-built Python object.
PyObject* cancellation_token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kConstructorSignature);
    if (!reader.bind(args, kwargs)) return nullptr;
    std::optional<CancellationToken> token;
    try {
      token.emplace();  // allocates the shared state
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // tp_alloc runs no C++ constructor, so placement new is what brings the token to life in the
    // object's memory.
    new (&token_of(self)) CancellationToken(std::move(*token));
    return self;
  });
}

// Each instance of a heap type holds a reference to its type, so the type is read before freeing
// and released last.
void cancellation_token_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  token_of(self).~CancellationToken();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* cancellation_token_repr(PyObject* self) noexcept {
  return PyUnicode_FromString(token_of(self).is_cancelled() ? "CancellationToken(cancelled=true)"
                                                            : "CancellationToken(cancelled=false)");
}

PyObject* cancellation_token_cancel(PyObject* self, PyObject*) noexcept {
  return PyBool_FromLong(token_of(self).cancel());
}

PyObject* get_cancelled(PyObject* self, void*) noexcept {
  return PyBool_FromLong(token_of(self).is_cancelled());
}

}  // namespace

bool extract_cancellation_argument(PyObject* value, CancellationToken& out) {
  PyTypeObject* type = cancellation_token_type();
  if (type == nullptr) return false;
  // The spec lacks Py_TPFLAGS_BASETYPE, so no subclass exists and an exact type match covers every
  // instance.
  if (Py_TYPE(value) != type) {
    raise_not_an_instance(value, "CancellationToken");
    return false;
  }
  out = token_of(value);
  return true;
}

namespace {

PyMethodDef cancellation_token_methods[] = {
    {"cancel", cancellation_token_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cancellation_token_getset[] = {
    {"cancelled", get_cancelled, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot cancellation_token_slots[] = {
    {Py_tp_doc, const_cast<char*>("CancellationToken()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(cancellation_token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cancellation_token_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(cancellation_token_repr)},
    {Py_tp_methods, cancellation_token_methods},
    {Py_tp_getset, cancellation_token_getset},
    {0, nullptr},
};

PyType_Spec cancellation_token_spec = {
    "quorvel._quorvel.CancellationToken",
    sizeof(CancellationTokenObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    cancellation_token_slots,
};

// constinit keeps the cell free of dynamic initialization, so any first call finds it already
// constructed.
constinit ClassCell cancellation_token_cell;

PyTypeObject* cancellation_token_type() {
  return reinterpret_cast<PyTypeObject*>(
      cancellation_token_cell.get([] { return create_class_from_spec(cancellation_token_spec); }));
}

}  // namespace

bool setup_cancellation_token_class(PyObject* module) {
  return export_class(module, "CancellationToken", cancellation_token_type());
}

}  // namespace quorvel::python
