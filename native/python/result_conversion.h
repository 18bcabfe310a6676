// Result conversion: the engine's native results become new Python dicts, lists and
// tuples, with dict keys inserted in their documented order. Runs on the calling thread with
// the interpreter lock held, after the engine work; inputs are owned by the caller and no
// native lock is held. Every function returns a new reference, or null with a Python error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result_set.h"
#include "common/sql_value.h"
#include "storage/wal_checkpoint.h"

namespace quorvel::python {

// The text a column type shows in Python: "unknown", "null", ... "binary".
std::string_view column_type_text(ColumnType type) noexcept;

// {"shards": [...], "columns": [{"name", "type"}...], "rows": [tuple...]}.
PyObject* query_result_to_dict(std::span<const std::uint16_t> shards, const ResultSet& result);
// {"name": ..., "type": ...}.
PyObject* column_to_dict(std::string_view name, std::string_view type_text);
// One row's values in column order.
PyObject* row_to_tuple(std::span<const SqlValue> row);
// A list of `rows` tuples from consecutive runs of `width` values.
PyObject* rows_to_python(std::span<const SqlValue> values, std::size_t width, std::size_t rows);
// {"shard": ..., "rows_affected": ..., "generated_key": None}.
PyObject* execute_result_to_dict(std::uint16_t shard, std::uint64_t rows_affected);
// {"shard", "busy", "wal_frames", "checkpointed_frames", "complete"} per report, in order.
PyObject* shard_checkpoints_to_list(std::span<const CheckpointShardReport> reports);
// A list of int from shard numbers.
PyObject* shards_to_list(std::span<const std::uint16_t> shards);

// Inserts key -> value into a dict under construction; the value reference is consumed,
// even on failure. False with a Python error.
bool dict_set_owned(PyObject* dict, const char* key, PyObject* value);
inline bool dict_set_bool(PyObject* dict, const char* key, bool value) {
  return dict_set_owned(dict, key, PyBool_FromLong(value));
}
inline bool dict_set_unsigned(PyObject* dict, const char* key, std::uint64_t value) {
  return dict_set_owned(dict, key, PyLong_FromUnsignedLongLong(value));
}
bool dict_set_optional_unsigned(PyObject* dict, const char* key, std::optional<std::uint64_t> value);

}  // namespace quorvel::python
