#include "python/session.h"

#include "python/class_cell.h"

namespace quorvel::python {
namespace {

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec session_spec = {
    "quorvel._quorvel.Session",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    session_slots,
};

constinit ClassCell session_cell;

}  // namespace

PyTypeObject* session_type() {
  return reinterpret_cast<PyTypeObject*>(
      session_cell.get([] { return create_class_from_spec(session_spec); }));
}

}  // namespace quorvel::python
