/*
 * Converts engine results into new Python objects. A query result becomes a dict of a shard list,
 * column dicts and row tuples, and execute results and checkpoint reports become dicts, each with
 * its keys inserted in a fixed order. Keys and column type names are interned text objects reused
 * across calls. Every builder owns its container in a PyRef and hands each finished element to it
 * with a reference-stealing SET_ITEM. On the first failure it returns null, and the partly built
 * container, whose remaining slots are still null, is released.
 */
#include "python/result_conversion.h"

#include <array>

#include "python/binding.h"
#include "python/value_conversion.h"

namespace quorvel::python {
namespace {

// Indexed by ColumnType's numeric value through column_type_index; the interned objects below must
// keep this order.
constexpr std::array<std::string_view, 9> kColumnTypeTexts{
    "unknown", "null", "boolean", "int64", "uint64", "float64", "decimal", "text", "binary",
};
// The same texts as Python objects, in the same order.
constinit std::array<InternedText, 9> column_type_objects{
    InternedText("unknown"), InternedText("null"),    InternedText("boolean"),
    InternedText("int64"),   InternedText("uint64"),  InternedText("float64"),
    InternedText("decimal"), InternedText("text"),    InternedText("binary"),
};

constinit InternedText shards_key("shards");
constinit InternedText shard_key("shard");
constinit InternedText columns_key("columns");
constinit InternedText rows_key("rows");
constinit InternedText name_key("name");
constinit InternedText type_key("type");
constinit InternedText rows_affected_key("rows_affected");
constinit InternedText generated_key_key("generated_key");

// Any code past the table maps to 0, which is "unknown"; e.g. a value of 12 gives index 0.
std::size_t column_type_index(ColumnType type) noexcept {
  const auto code = static_cast<std::size_t>(type);
  return code < kColumnTypeTexts.size() ? code : 0;
}

PyObject* text_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Like dict_set_owned, with a kept key; the value reference is consumed.
bool dict_set_owned(PyObject* dict, InternedText& key, PyObject* value) {
  // The value is wrapped first, so it is released even when the key object is null or the insert
  // fails; a null value ends in false.
  PyRef owned(value);
  if (!owned) return false;
  PyObject* name = key.get();
  return name != nullptr && PyDict_SetItem(dict, name, owned.get()) == 0;
}

PyObject* columns_to_list(const std::vector<ResultColumn>& columns) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PyRef dict(PyDict_New());
    PyObject* type_text = column_type_objects[column_type_index(columns[i].type)].get();
    if (!dict || type_text == nullptr || !dict_set_owned(dict.get(), name_key, text_object(columns[i].name)) ||
        !dict_set_owned(dict.get(), type_key, Py_NewRef(type_text))) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

}  // namespace

std::string_view column_type_text(ColumnType type) noexcept { return kColumnTypeTexts[column_type_index(type)]; }

bool dict_set_owned(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool dict_set_optional_unsigned(PyObject* dict, const char* key, std::optional<std::uint64_t> value) {
  // An absent value is stored as None rather than left out, so the key is present either way.
  if (!value) return PyDict_SetItemString(dict, key, Py_None) == 0;
  return dict_set_unsigned(dict, key, *value);
}

PyObject* shards_to_list(std::span<const std::uint16_t> shards) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(shards.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // Each new int is stolen by its list slot; on failure the list is released with its later
    // slots still null.
    PyObject* number = PyLong_FromUnsignedLong(shards[i]);
    if (number == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
  }
  return list.release();
}

PyObject* column_to_dict(std::string_view name, std::string_view type_text) {
  PyRef dict(PyDict_New());
  if (!dict || !dict_set_owned(dict.get(), "name", text_object(name)) ||
      !dict_set_owned(dict.get(), "type", text_object(type_text))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* row_to_tuple(std::span<const SqlValue> row) {
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < row.size(); ++i) {
    PyObject* item = value_to_python(row[i]);
    if (item == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// Values are stored row after row: row i is values[i*width, i*width+width). With width 3, row 1 is
// values 3 to 5. values must hold at least width*rows entries.
PyObject* rows_to_python(std::span<const SqlValue> values, std::size_t width, std::size_t rows) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rows; ++i) {
    PyObject* row = row_to_tuple(values.subspan(i * width, width));
    if (row == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  return list.release();
}

PyObject* query_result_to_dict(std::span<const std::uint16_t> shards, const ResultSet& result) {
  PyRef dict(PyDict_New());
  // The || chain stops at the first failure, so no later converter runs once one fails. The keys
  // go in as shards, columns, rows.
  if (!dict || !dict_set_owned(dict.get(), shards_key, shards_to_list(shards)) ||
      !dict_set_owned(dict.get(), columns_key, columns_to_list(result.columns())) ||
      !dict_set_owned(dict.get(), rows_key,
                      rows_to_python(result.values(), result.column_count(), result.row_count()))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* shard_checkpoint_to_dict(const CheckpointShardReport& report) {
  PyRef dict(PyDict_New());
  // complete is derived from the report by shard_checkpoint_complete, not read from a field of it.
  if (!dict || !dict_set_unsigned(dict.get(), "shard", report.shard) ||
      !dict_set_bool(dict.get(), "busy", report.busy) ||
      !dict_set_owned(dict.get(), "wal_frames", PyLong_FromLongLong(report.wal_frames)) ||
      !dict_set_owned(dict.get(), "checkpointed_frames", PyLong_FromLongLong(report.checkpointed_frames)) ||
      !dict_set_bool(dict.get(), "complete", shard_checkpoint_complete(report))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* shard_checkpoints_to_list(std::span<const CheckpointShardReport> reports) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(reports.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    PyObject* report = shard_checkpoint_to_dict(reports[i]);
    if (report == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), report);
  }
  return list.release();
}

PyObject* execute_result_to_dict(std::uint16_t shard, std::uint64_t rows_affected) {
  PyRef dict(PyDict_New());
  // The 16-bit shard fits PyLong_FromUnsignedLong; rows_affected needs the unsigned long long
  // form.
  if (!dict || !dict_set_owned(dict.get(), shard_key, PyLong_FromUnsignedLong(shard)) ||
      !dict_set_owned(dict.get(), rows_affected_key, PyLong_FromUnsignedLongLong(rows_affected)) ||
      !dict_set_owned(dict.get(), generated_key_key, Py_NewRef(Py_None))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace quorvel::python
