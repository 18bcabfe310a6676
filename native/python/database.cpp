#include "python/database.h"

#include <cstdint>
#include <optional>

#include "python/argument_reader.h"
#include "python/class_cell.h"
#include "python/config.h"
#include "python/fatal_failure.h"

namespace quorvel::python {
namespace {

constexpr Parameter kOpenParameters[] = {
    {"path", false, true},
    {"shards", true, false},
    {"config", true, false},
};
constexpr Signature kOpenSignature("open", kOpenParameters);
constexpr Signature kConstructorSignature("Database", kOpenParameters);

// The body shared by open() and Database(): arguments in signature order, then the
// configuration. Converting the path and opening the engine are not built yet.
PyObject* open_database(ArgumentReader& reader) {
  std::optional<std::uint16_t> shards;
  std::optional<ConfigValues> config;
  if (!reader.read_optional(1, shards, to_u16)) return nullptr;
  if (!reader.read_optional(2, config, extract_config_argument)) return nullptr;
  ConfigValues values;
  if (!resolve_open_config(shards, config, values)) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "opening a database is not available yet");
  return nullptr;
}

PyObject* open_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kOpenSignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    return open_database(reader);
  });
}

PyObject* database_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kConstructorSignature);
    if (!reader.bind(args, kwargs)) return nullptr;
    return open_database(reader);
  });
}

PyMethodDef open_definition = {
    "open",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_function)),
    METH_FASTCALL | METH_KEYWORDS,
    "open(path, *, shards=None, config=None)\n--\n\n",
};

PyType_Slot database_slots[] = {
    {Py_tp_doc, const_cast<char*>("Database(path, *, shards=None, config=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(database_new)},
    {0, nullptr},
};

PyType_Spec database_spec = {
    "quorvel._quorvel.Database",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    database_slots,
};

constinit ClassCell database_cell;

}  // namespace

PyTypeObject* database_type() {
  return reinterpret_cast<PyTypeObject*>(
      database_cell.get([] { return create_class_from_spec(database_spec); }));
}

PyMethodDef& open_function_definition() { return open_definition; }

}  // namespace quorvel::python
