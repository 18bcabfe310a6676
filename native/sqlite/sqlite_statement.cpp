/*
 * Wraps one sqlite3_stmt. It binds SqliteBinding values by variant index, steps and resets the
 * statement, and reads the current row either raw or through checked typed reads. Every failure
 * goes through fail, which classifies a SqliteAccessError for the statement's origin_; fail_code
 * builds that record from a result code and the connection found through sqlite3_db_handle. The
 * checked reads share one path: checked_class rejects columns outside the current row, each read
 * then compares the storage class, and text reads pass through text_at for the out-of-memory and
 * UTF-8 checks. A move hands the handle over and leaves the source empty.
 */
#include "sqlite/sqlite_statement.h"

#include <sqlite3.h>

#include <utility>

namespace quorvel {

// sqlite3_finalize accepts null, so a default-constructed or moved-from statement is destroyed
// without effect.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), origin_(other.origin_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The held statement is finalized before it is replaced, since its handle would otherwise be
    // lost.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    origin_ = other.origin_;
  }
  return *this;
}

sqlite3* SqliteStatement::connection_handle() const noexcept {
  // Null only for an empty statement.
  return stmt_ != nullptr ? sqlite3_db_handle(stmt_) : nullptr;
}

bool SqliteStatement::readonly() const noexcept { return sqlite3_stmt_readonly(stmt_) != 0; }

int SqliteStatement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

Status SqliteStatement::require_no_parameters() const {
  const int needed = parameter_count();
  if (needed != 0) return fail(SqliteAccessError::wrong_parameter_count(0, needed));
  return ok_status();
}

Status SqliteStatement::bind(int position, const SqliteBinding& value) {
  int rc = SQLITE_OK;
  // The cases follow the alternative order of SqliteBinding: nullptr, int64, double, text, blob.
  // These indices must change if that order changes.
  switch (value.index()) {
    case 0:
      rc = sqlite3_bind_null(stmt_, position);
      break;
    case 1:
      rc = sqlite3_bind_int64(stmt_, position, std::get<1>(value));
      break;
    case 2:
      rc = sqlite3_bind_double(stmt_, position, std::get<2>(value));
      break;
    case 3: {
      std::string_view text = std::get<3>(value).bytes;
      // The length is passed explicitly, so the text needs no terminator.
      rc = sqlite3_bind_text64(stmt_, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case 4: {
      std::span<const std::uint8_t> blob = std::get<4>(value).bytes;
      // A null pointer would bind NULL instead of an empty blob.
      static constexpr std::uint8_t empty = 0;
      rc = sqlite3_bind_blob64(stmt_, position, blob.empty() ? &empty : blob.data(), blob.size(),
                               SQLITE_TRANSIENT);
      break;
    }
  }
  // A typical refusal is a position outside 1..parameter_count(), or a bind while a step is still
  // pending without a reset.
  if (rc != SQLITE_OK) return fail_code(rc);
  return ok_status();
}

Status SqliteStatement::bind_all(std::span<const SqliteBinding> values) {
  const int needed = parameter_count();
  // Example: for SQL "a = ?1 OR b = ?3", parameter_count is 3, so three values are required even
  // though ?2 never appears.
  if (values.size() != static_cast<std::size_t>(needed)) {
    return fail(SqliteAccessError::wrong_parameter_count(static_cast<std::int64_t>(values.size()), needed));
  }
  for (int i = 0; i < needed; ++i) {
    // Positions are 1-based, so value i goes to parameter i + 1. A bind failure stops the loop and
    // leaves the earlier bindings in place.
    QV_RETURN_IF_ERROR(bind(i + 1, values[static_cast<std::size_t>(i)]));
  }
  return ok_status();
}

void SqliteStatement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail_code(rc);
}

Result<std::int64_t> SqliteStatement::execute() {
  const int rc = sqlite3_step(stmt_);
  // Only SQLITE_DONE counts as success. The reset readies the statement for another run with the
  // same bindings.
  if (rc == SQLITE_DONE) {
    const int reset_rc = sqlite3_reset(stmt_);
    if (reset_rc != SQLITE_OK) return fail_code(reset_rc);
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, so a statement that
    // changes nothing reports an older count here. execute_bound_statement compares total changes
    // to catch that case.
    return static_cast<std::int64_t>(sqlite3_changes64(connection_handle()));
  }
  // Build the failure before the reset, while the connection still holds its message.
  EngineError error = rc == SQLITE_ROW ? fail(SqliteAccessError::execute_returned_rows()) : fail_code(rc);
  // rewind is used rather than reset, because reset would report the same failure a second time.
  rewind();
  return error;
}

Status SqliteStatement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail_code(rc);
  return ok_status();
}

// The result code of sqlite3_reset is dropped.
void SqliteStatement::rewind() noexcept { sqlite3_reset(stmt_); }

int SqliteStatement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

std::string_view SqliteStatement::column_name(int column) const noexcept {
  const char* name = sqlite3_column_name(stmt_, column);
  // A null name (a bad column or a failed allocation) becomes an empty view.
  return name != nullptr ? std::string_view(name) : std::string_view();
}

StorageClass SqliteStatement::column_storage_class(int column) const noexcept {
  return storage_class_from_sqlite(sqlite3_column_type(stmt_, column));
}

std::int64_t SqliteStatement::column_int64(int column) const noexcept {
  return sqlite3_column_int64(stmt_, column);
}

double SqliteStatement::column_double(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

std::string_view SqliteStatement::column_text(int column) const noexcept {
  // The text is fetched before its byte count, so the count describes the UTF-8 form that was just
  // produced.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL value and a failed allocation both give an empty view here; text_at tells them apart
  // for checked reads.
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::uint8_t> SqliteStatement::column_blob(int column) const noexcept {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  // A zero-length blob comes back as a null pointer and so also becomes an empty span.
  if (blob == nullptr) return {};
  return {blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

EngineError SqliteStatement::fail(SqliteAccessError error) const {
  return classify_sqlite_error(std::move(error), origin_);
}

EngineError SqliteStatement::fail_code(int code) const {
  return fail(SqliteAccessError::from_result_code(connection_handle(), code));
}

Result<StorageClass> SqliteStatement::checked_class(int column) const {
  // sqlite3_data_count is 0 unless a row is ready, so a read before the first step or after the
  // last one is InvalidColumnIndex. Example: a 3-column row accepts 0..2, and 3 or -1 fails.
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    return fail(SqliteAccessError::invalid_column_index(column));
  }
  return column_storage_class(column);
}

EngineError SqliteStatement::type_error(int column, StorageClass found) const {
  return fail(SqliteAccessError::invalid_column_type(column, std::string(column_name(column)), found));
}

Result<std::string> SqliteStatement::text_at(int column) const {
  // Null data for a TEXT value means SQLite could not allocate its terminated copy.
  if (sqlite3_column_text(stmt_, column) == nullptr) return fail_code(SQLITE_NOMEM);
  std::string_view text = column_text(column);
  if (std::optional<Utf8Error> bad = check_utf8(text)) {
    return fail(SqliteAccessError::invalid_utf8(column, *bad));
  }
  return std::string(text);
}

Result<std::int64_t> SqliteStatement::read_int64(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found != StorageClass::Integer) return type_error(column, found);
  return column_int64(column);
}

Result<std::optional<std::int64_t>> SqliteStatement::read_optional_int64(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found == StorageClass::Null) return std::optional<std::int64_t>();
  if (found != StorageClass::Integer) return type_error(column, found);
  return std::optional<std::int64_t>(column_int64(column));
}

Result<bool> SqliteStatement::read_bool(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found != StorageClass::Integer) return type_error(column, found);
  // Any non-zero integer, such as 2 or -1, reads as true.
  return column_int64(column) != 0;
}

Result<std::string> SqliteStatement::read_text(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found != StorageClass::Text) return type_error(column, found);
  return text_at(column);
}

Result<std::optional<std::string>> SqliteStatement::read_optional_text(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found == StorageClass::Null) return std::optional<std::string>();
  if (found != StorageClass::Text) return type_error(column, found);
  QV_ASSIGN_OR_RETURN(std::string text, text_at(column));
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<std::uint8_t>> SqliteStatement::read_blob(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found != StorageClass::Blob) return type_error(column, found);
  std::span<const std::uint8_t> blob = column_blob(column);
  // The bytes are copied, so the vector stays valid after the next step.
  return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

Result<std::optional<std::vector<std::uint8_t>>> SqliteStatement::read_optional_blob(int column) const {
  QV_ASSIGN_OR_RETURN(StorageClass found, checked_class(column));
  if (found == StorageClass::Null) return std::optional<std::vector<std::uint8_t>>();
  if (found != StorageClass::Blob) return type_error(column, found);
  std::span<const std::uint8_t> blob = column_blob(column);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(blob.begin(), blob.end()));
}

}  // namespace quorvel
