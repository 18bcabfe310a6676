#include "python/cursor.h"

#include "python/class_cell.h"

namespace quorvel::python {
namespace {

PyType_Slot cursor_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec cursor_spec = {
    "quorvel._quorvel.Cursor",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    cursor_slots,
};

constinit ClassCell cursor_cell;

}  // namespace

PyTypeObject* cursor_type() {
  return reinterpret_cast<PyTypeObject*>(
      cursor_cell.get([] { return create_class_from_spec(cursor_spec); }));
}

}  // namespace quorvel::python
