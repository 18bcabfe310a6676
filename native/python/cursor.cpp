/*
 * Holds the rows of one finished query in a CursorState and hands them to Python as tuples.
 * create_cursor_object builds each object with tp_alloc and placement new, and cursor_dealloc
 * destroys the state explicitly. fetchone, fetchmany, fetchall and iteration all draw from the
 * same queue through take, which moves rows out under the cursor's mutex; the rows are converted
 * to Python objects only after that lock is released. close and __exit__ drop whatever is still
 * queued, while repr and the getters read one snapshot of the queue taken under the lock.
 */
#include "python/cursor.h"

#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/binding.h"
#include "python/native_call.h"
#include "python/result_conversion.h"

namespace quorvel::python {
namespace {

// The process-wide class, made from the PyType_Spec at the end of this file on first use; null
// with a Python error when it cannot be created.
PyTypeObject* cursor_type();

struct CursorColumn {
  std::string name;
  std::string_view type_text;  // one of the constant column type texts
};

// A snapshot of the queued row count and the closed flag, taken under one lock so that repr never
// pairs a count and a flag from two different moments.
struct QueueState {
  std::size_t remaining;
  bool closed;
};

// Rows taken out of the queue, converted afterwards without the cursor's mutex.
struct TakenRows {
  // Row-major storage holding `rows * width` values, for example 2 rows of 3 columns in 6 values.
  std::vector<SqlValue> values;
  std::size_t rows = 0;
};

// The queue keeps the result's flat row storage: rows [next_row_, row_count_) are queued.
// Taken rows are moved out, and the storage is freed once nothing is left in it.
class CursorState {
 public:
  // Members are initialised in declaration order, and values_ comes after width_ and row_count_.
  // The counts are therefore read from `result` before its values are moved out, and the column
  // list is built afterwards from the result's columns, which are not moved.
  CursorState(std::vector<std::uint16_t> shards, ResultSet&& result, std::size_t batch_size)
      : shards_(std::move(shards)),
        batch_size_(batch_size),
        width_(result.column_count()),
        row_count_(result.row_count()),
        values_(std::move(result.values())) {
    columns_.reserve(result.column_count());
    for (const ResultColumn& column : result.columns()) {
      columns_.push_back({column.name, column_type_text(column.type)});
    }
  }

  const std::vector<std::uint16_t>& shards() const noexcept { return shards_; }
  const std::vector<CursorColumn>& columns() const noexcept { return columns_; }
  std::size_t batch_size() const noexcept { return batch_size_; }
  std::size_t width() const noexcept { return width_; }

  // take_cursor_rows: up to `limit` rows from the front of the queue, in order.
  BindingResult<TakenRows> take(std::size_t limit) {
    BindingResult<HandleGuard> guard = lock_handle(mutex_);
    if (!guard.ok()) return std::move(guard).error();
    if (closed_) return BindingError::closed("cursor");
    TakenRows taken;
    // The limit is capped at the rows still queued. With 10 rows, next_row_ at 8, width 3 and a
    // limit of 5, two rows are taken, built from values [24, 30). An empty queue gives zero rows
    // rather than an error.
    taken.rows = std::min(limit, row_count_ - next_row_);
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(next_row_ * width_);
    taken.values.assign(std::make_move_iterator(first),
                        std::make_move_iterator(first + static_cast<std::ptrdiff_t>(taken.rows * width_)));
    next_row_ += taken.rows;
    // Swapping with an empty vector releases the capacity; clear() would keep it. The moved-from
    // values stay in storage until this point.
    if (next_row_ == row_count_) std::vector<SqlValue>().swap(values_);
    return taken;
  }

  // The queued row count and the closed flag, read together.
  BindingResult<QueueState> queue_state() {
    BindingResult<HandleGuard> guard = lock_handle(mutex_);
    if (!guard.ok()) return std::move(guard).error();
    return QueueState{row_count_ - next_row_, closed_};
  }

  // close_cursor_rows: drops every queued row at once; closing again does the same.
  BindingResult<std::monostate> close() {
    BindingResult<HandleGuard> guard = lock_handle(mutex_);
    if (!guard.ok()) return std::move(guard).error();
    // Zeroing both counters makes the remaining count read 0 afterwards. Closing a second time
    // repeats these steps harmlessly.
    std::vector<SqlValue>().swap(values_);
    row_count_ = next_row_ = 0;
    closed_ = true;
    return std::monostate{};
  }

 private:
  const std::vector<std::uint16_t> shards_;
  std::vector<CursorColumn> columns_;
  const std::size_t batch_size_;
  const std::size_t width_;
  PoisonableMutex mutex_{"cursor rows"};
  // Guarded by mutex_.
  std::size_t row_count_;
  std::size_t next_row_ = 0;
  std::vector<SqlValue> values_;
  bool closed_ = false;
};

// tp_alloc runs no C++ constructor, so `state` is built by placement new in create_cursor_object
// and destroyed by hand in cursor_dealloc.
struct CursorObject {
  PyObject_HEAD
  CursorState state;
};

// Valid only for an object of this class whose state has been constructed.
CursorState& state_of(PyObject* self) noexcept { return reinterpret_cast<CursorObject*>(self)->state; }

// Takes up to `limit` rows and converts them to a list of tuples.
PyObject* fetch_list(PyObject* self, std::size_t limit) {
  CursorState& state = state_of(self);
  BindingResult<TakenRows> taken = state.take(limit);
  if (!taken.ok()) return raise_binding_error(std::move(taken).error());
  const TakenRows& rows = taken.value();
  // The width tells the conversion how to cut the flat values into tuples of one row each.
  return rows_to_python(rows.values, state.width(), rows.rows);
}

// The next row as a tuple; null with no Python error when no row is left.
PyObject* fetch_row(PyObject* self) {
  CursorState& state = state_of(self);
  BindingResult<TakenRows> taken = state.take(1);
  if (!taken.ok()) return raise_binding_error(std::move(taken).error());
  // Zero rows means the queue is empty. A null with no exception set is how tp_iternext ends
  // iteration, and cursor_fetchone turns it into None instead.
  if (taken.value().rows == 0) return nullptr;
  return row_to_tuple(taken.value().values);
}

PyObject* cursor_fetchone(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    PyObject* row = fetch_row(self);
    if (row == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
    return row;
  });
}

constexpr Parameter kFetchmanyParameters[] = {{"size", false, false}};
constexpr Signature kFetchmanySignature("fetchmany", kFetchmanyParameters);

PyObject* cursor_fetchmany(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kFetchmanySignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    std::optional<std::uint64_t> size;
    if (!reader.read_optional(0, size, to_u64)) return nullptr;
    // When no size is given, the cursor's batch size is used: with a batch_size of 100,
    // fetchmany() takes up to 100 rows.
    const std::uint64_t count = size.value_or(state_of(self).batch_size());
    // Checked before the cursor's lock, so a closed cursor reports it too.
    if (count == 0) {
      return raise_python_error(ExceptionClass::InvalidArgumentError,
                                "cursor fetch size must be at least 1");
    }
    return fetch_list(self, static_cast<std::size_t>(count));
  });
}

PyObject* cursor_fetchall(PyObject* self, PyObject*) {
  // Passing the largest size_t is safe because take caps the limit at the queued count before
  // multiplying by the width.
  return guard_entry(
      [&]() -> PyObject* { return fetch_list(self, std::numeric_limits<std::size_t>::max()); });
}

PyObject* close_cursor(PyObject* self) {
  BindingResult<std::monostate> closed = state_of(self).close();
  if (!closed.ok()) return raise_binding_error(std::move(closed).error());
  Py_RETURN_NONE;
}

PyObject* cursor_close(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* { return close_cursor(self); });
}

PyObject* cursor_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    ArgumentReader reader(kExitSignature);
    if (!reader.bind(args, nargs, kwnames)) return nullptr;
    // The three arguments are bound only to check them. The cursor is closed and False is
    // returned, so an exception raised inside the with block is not suppressed. A failed close
    // propagates its error instead.
    PyRef closed(close_cursor(self));
    if (!closed) return nullptr;
    Py_RETURN_FALSE;
  });
}

// The cursor is its own iterator, so iteration consumes the same queue as the fetch methods.
PyObject* cursor_iter(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* cursor_next(PyObject* self) {
  return guard_entry([&]() -> PyObject* { return fetch_row(self); });
}

PyObject* cursor_repr(PyObject* self) {
  return guard_entry([&]() -> PyObject* {
    CursorState& state = state_of(self);
    BindingResult<QueueState> queue = state.queue_state();
    if (!queue.ok()) return raise_binding_error(std::move(queue).error());
    // The result looks like Cursor(columns=3, remaining=7, closed=false). The column count needs
    // no lock because the columns never change after construction.
    return PyUnicode_FromFormat("Cursor(columns=%zu, remaining=%zu, closed=%s)",
                                state.columns().size(), queue.value().remaining,
                                queue.value().closed ? "true" : "false");
  });
}

PyObject* get_shards(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* { return shards_to_list(state_of(self).shards()); });
}

PyObject* get_columns(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    const std::vector<CursorColumn>& columns = state_of(self).columns();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      PyObject* column = column_to_dict(columns[i].name, columns[i].type_text);
      if (column == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), column);
    }
    return list.release();
  });
}

PyObject* get_closed(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    BindingResult<QueueState> queue = state_of(self).queue_state();
    if (!queue.ok()) return raise_binding_error(std::move(queue).error());
    return PyBool_FromLong(queue.value().closed);
  });
}

PyObject* get_remaining(PyObject* self, void*) {
  return guard_entry([&]() -> PyObject* {
    BindingResult<QueueState> queue = state_of(self).queue_state();
    if (!queue.ok()) return raise_binding_error(std::move(queue).error());
    // Unlike `closed` and repr, which still answer on a closed cursor, `remaining` raises the
    // closed error.
    if (queue.value().closed) return raise_binding_error(BindingError::closed("cursor"));
    return PyLong_FromSize_t(queue.value().remaining);
  });
}

// The type is read before the memory is freed. An instance of a heap type holds a reference to its
// type, and that reference is dropped last.
void cursor_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  state_of(self).~CursorState();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

PyObject* create_cursor_object(std::vector<std::uint16_t> shards, ResultSet result,
                               std::size_t batch_size) {
  // The batch size is checked before any allocation; the moved-in result is destroyed when this
  // function returns.
  if (batch_size == 0) {
    return raise_python_error(ExceptionClass::InvalidArgumentError,
                              "cursor batch_size must be at least 1");
  }
  PyTypeObject* type = cursor_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&state_of(self)) CursorState(std::move(shards), std::move(result), batch_size);
  } catch (...) {
    // No state to destroy: free the bare object and let the entry report the failure.
    type->tp_free(self);
    // tp_alloc on a heap type takes a reference to the type, so this path must drop it exactly as
    // cursor_dealloc does.
    Py_DECREF(type);
    throw;
  }
  return self;
}

namespace {

// fetchmany and __exit__ take keywords through the fastcall convention, while __enter__ uses the
// shared body that returns self.
PyMethodDef cursor_methods[] = {
    {"fetchone", cursor_fetchone, METH_NOARGS, "fetchone($self)\n--\n\n"},
    {"fetchmany", fastcall(cursor_fetchmany), METH_FASTCALL | METH_KEYWORDS, "fetchmany($self, size=None)\n--\n\n"},
    {"fetchall", cursor_fetchall, METH_NOARGS, "fetchall($self)\n--\n\n"},
    {"close", cursor_close, METH_NOARGS, kCloseDoc},
    {"__enter__", enter_returns_self, METH_NOARGS, kEnterDoc},
    {"__exit__", fastcall(cursor_exit), METH_FASTCALL | METH_KEYWORDS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cursor_getset[] = {
    {"shards", get_shards, nullptr, nullptr, nullptr},
    {"columns", get_columns, nullptr, nullptr, nullptr},
    {"closed", get_closed, nullptr, nullptr, nullptr},
    {"remaining", get_remaining, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot cursor_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(cursor_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(cursor_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cursor_next)},
    {Py_tp_methods, cursor_methods},
    {Py_tp_getset, cursor_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes calling Cursor() from Python fail, so create_cursor_object is the
// only constructor. IMMUTABLETYPE stops attributes from being set on the class.
PyType_Spec cursor_spec = {
    "quorvel._quorvel.Cursor",
    sizeof(CursorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    cursor_slots,
};

constinit ClassCell cursor_cell;

// The cell keeps the class after its first successful creation, so every later call returns that
// same class object.
PyTypeObject* cursor_type() {
  return reinterpret_cast<PyTypeObject*>(
      cursor_cell.get([] { return create_class_from_spec(cursor_spec); }));
}

}  // namespace

// Passes a null class straight to export_class when creation failed; export_class then reports the
// failure through its result.
bool setup_cursor_class(PyObject* module) { return export_class(module, "Cursor", cursor_type()); }

}  // namespace quorvel::python
