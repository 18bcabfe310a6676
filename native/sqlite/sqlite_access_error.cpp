/*
 * Builds and renders the SQLite access layer's error records. Each named constructor sets the
 * condition and fills only the fields that condition uses. `display` later reads those fields back
 * by condition, so a constructor and its `display` case must agree on which field carries which
 * value. Result codes are passed through `interruption_aware_code`, so an interrupt that SQLite
 * reports as a generic error is recorded as SQLITE_INTERRUPT.
 */
#include "sqlite/sqlite_access_error.h"

#include <sqlite3.h>

#include <array>

namespace quorvel {

std::string_view storage_class_name(StorageClass storage_class) noexcept {
  // Indexed by the enum's underlying value, so this array must list the names in the same order as
  // the StorageClass enumerators (Null, Integer, Real, Text, Blob).
  static constexpr std::array<std::string_view, 5> names = {"Null", "Integer", "Real", "Text", "Blob"};
  return names[static_cast<std::size_t>(storage_class)];
}

StorageClass storage_class_from_sqlite(int type_code) noexcept {
  // SQLITE_NULL and any code not listed here fall to Null.
  switch (type_code) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

namespace {

// An interrupt that lands while SQLite prepares or reads its schema can surface as a plain
// SQLITE_ERROR whose message is "interrupted"; it is an interruption, not a failed statement.
int interruption_aware_code(int code, std::string_view message) noexcept {
  // `code & 0xff` keeps the primary code, so an extended SQLITE_ERROR also matches. The message is
  // compared with SQLite's generic text for SQLITE_INTERRUPT. Example: code 1 with that text
  // becomes SQLITE_INTERRUPT, and code 1 with any other text stays 1.
  return (code & 0xff) == SQLITE_ERROR && message == sqlite3_errstr(SQLITE_INTERRUPT) ? SQLITE_INTERRUPT : code;
}

}  // namespace

SqliteAccessError SqliteAccessError::from_result_code(sqlite3* db, int code) {
  // Without a connection no message can be fetched, so the record keeps only the code.
  if (db == nullptr) return result_code(code, std::nullopt);
  // The connection's own message describes its most recent failure, so it is used only when that
  // failure's code equals `code`. Otherwise the generic text for `code` is used.
  const char* text = sqlite3_errcode(db) == code ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return result_code(code, text != nullptr ? std::optional<std::string>(text) : std::nullopt);
}

SqliteAccessError SqliteAccessError::result_code(int code, std::optional<std::string> message) {
  SqliteAccessError error(SqliteAccessCondition::ResultCode);
  // The interruption check needs a message to compare, so a record built without one keeps its
  // code unchanged.
  error.code_ = message ? interruption_aware_code(code, *message) : code;
  error.text_ = std::move(message);
  return error;
}

SqliteAccessError SqliteAccessError::input_error(int code, std::string message, std::string sql, int offset) {
  SqliteAccessError error(SqliteAccessCondition::InputError);
  // Prepare errors can also be interrupts, so input errors get the same interruption check as
  // result codes.
  error.code_ = interruption_aware_code(code, message);
  error.text_ = std::move(message);
  error.sql_ = std::move(sql);
  // The SQL offset is stored in `column_`, which the InputError display reads back.
  error.column_ = offset;
  return error;
}

SqliteAccessError SqliteAccessError::prepare_failure(sqlite3* db, int code, std::string_view sql) {
  // Primary codes above SQLITE_ERROR up to SQLITE_NOTADB have a specific meaning and stay result
  // codes. Example: SQLITE_BUSY (5) goes to from_result_code even when an offset exists.
  const int primary = code & 0xff;
  const bool recognised = primary > SQLITE_ERROR && primary <= SQLITE_NOTADB;
  const int offset = db != nullptr ? sqlite3_error_offset(db) : -1;
  // Only an unrecognised code, in practice SQLITE_ERROR, combined with an offset of 0 or more
  // becomes an input error. sqlite3_error_offset returns -1 when SQLite names no position.
  if (recognised || offset < 0) return from_result_code(db, code);
  const char* message = sqlite3_errcode(db) == code ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The same message choice as from_result_code, with "error" used when no text is available.
  return input_error(code, message != nullptr ? message : "error", std::string(sql), offset);
}

SqliteAccessError SqliteAccessError::conversion_failed(std::optional<int> column, StorageClass storage_class,
                                                       std::string converter_text) {
  SqliteAccessError error(SqliteAccessCondition::ConversionFailed);
  // `column` may be absent, and the display then shows only the converter text.
  error.column_ = column;
  error.storage_class_ = storage_class;
  error.text_ = std::move(converter_text);
  return error;
}

SqliteAccessError SqliteAccessError::integer_out_of_range(std::optional<int> column, std::int64_t value) {
  SqliteAccessError error(SqliteAccessCondition::IntegerOutOfRange);
  error.column_ = column;
  error.number_ = value;
  return error;
}

SqliteAccessError SqliteAccessError::invalid_utf8(std::optional<int> column, Utf8Error utf8_error) {
  SqliteAccessError error(SqliteAccessCondition::InvalidUtf8);
  error.column_ = column;
  error.utf8_error_ = utf8_error;
  return error;
}

SqliteAccessError SqliteAccessError::nul_in_data(std::size_t position) {
  SqliteAccessError error(SqliteAccessCondition::NulInData);
  // The NUL position is stored in the shared `number_` field.
  error.number_ = static_cast<std::int64_t>(position);
  return error;
}

SqliteAccessError SqliteAccessError::invalid_parameter_name(std::string name) {
  SqliteAccessError error(SqliteAccessCondition::InvalidParameterName);
  error.text_ = std::move(name);
  return error;
}

SqliteAccessError SqliteAccessError::invalid_path(std::string path) {
  SqliteAccessError error(SqliteAccessCondition::InvalidPath);
  error.text_ = std::move(path);
  return error;
}

SqliteAccessError SqliteAccessError::execute_returned_rows() {
  return SqliteAccessError(SqliteAccessCondition::ExecuteReturnedRows);
}

SqliteAccessError SqliteAccessError::no_rows() { return SqliteAccessError(SqliteAccessCondition::NoRows); }

SqliteAccessError SqliteAccessError::more_than_one_row() {
  return SqliteAccessError(SqliteAccessCondition::MoreThanOneRow);
}

SqliteAccessError SqliteAccessError::invalid_column_index(int column) {
  SqliteAccessError error(SqliteAccessCondition::InvalidColumnIndex);
  error.column_ = column;
  return error;
}

SqliteAccessError SqliteAccessError::invalid_column_name(std::string name) {
  SqliteAccessError error(SqliteAccessCondition::InvalidColumnName);
  error.text_ = std::move(name);
  return error;
}

SqliteAccessError SqliteAccessError::invalid_column_type(int column, std::string name, StorageClass storage_class) {
  SqliteAccessError error(SqliteAccessCondition::InvalidColumnType);
  error.column_ = column;
  error.text_ = std::move(name);
  error.storage_class_ = storage_class;
  return error;
}

SqliteAccessError SqliteAccessError::changed_rows(std::int64_t count) {
  SqliteAccessError error(SqliteAccessCondition::ChangedRows);
  error.number_ = count;
  return error;
}

SqliteAccessError SqliteAccessError::bind_conversion_failed(std::string converter_text) {
  SqliteAccessError error(SqliteAccessCondition::BindConversionFailed);
  error.text_ = std::move(converter_text);
  return error;
}

SqliteAccessError SqliteAccessError::not_read_only() { return SqliteAccessError(SqliteAccessCondition::NotReadOnly); }

SqliteAccessError SqliteAccessError::multiple_statements() {
  return SqliteAccessError(SqliteAccessCondition::MultipleStatements);
}

SqliteAccessError SqliteAccessError::wrong_parameter_count(std::int64_t supplied, std::int64_t needed) {
  SqliteAccessError error(SqliteAccessCondition::WrongParameterCount);
  error.number_ = supplied;
  // The supplied count goes in `number_` and the needed count in `second_number_`. Example: (1, 2)
  // displays "Got 1, needed 2".
  error.second_number_ = needed;
  return error;
}

SqliteAccessError SqliteAccessError::single_threaded() {
  return SqliteAccessError(SqliteAccessCondition::SingleThreaded);
}

std::string SqliteAccessError::display() const {
  using std::to_string;
  // An absent text becomes empty, so cases that append `text` still produce a message without one.
  const std::string text = text_.value_or(std::string());
  switch (condition_) {
    case SqliteAccessCondition::ResultCode:
      // A stored message is shown as is. Without one, the code and SQLite's generic text for that
      // code are shown.
      if (text_) return *text_;
      return "Error code " + to_string(code_) + ": " + sqlite3_errstr(code_);
    case SqliteAccessCondition::InputError:
      // The offset is read from `column_`. The 0 fallback applies only to a record that has no
      // offset.
      return text + " in " + sql_ + " at offset " + to_string(column_.value_or(0));
    case SqliteAccessCondition::ConversionFailed:
      // Without a column index only the converter's own text is shown.
      if (!column_) return text;
      return "Conversion error from type " + std::string(storage_class_name(storage_class_)) +
             " at index: " + to_string(*column_) + ", " + text;
    case SqliteAccessCondition::IntegerOutOfRange:
      if (!column_) return "Integer " + to_string(number_) + " out of range";
      return "Integer " + to_string(number_) + " out of range at index " + to_string(*column_);
    case SqliteAccessCondition::InvalidUtf8: {
      // A record that lacks a Utf8Error falls back to a value-initialised one for its text.
      std::string utf8_text = utf8_error_text(utf8_error_.value_or(Utf8Error{}));
      if (!column_) return utf8_text;
      return utf8_text + " at index " + to_string(*column_);
    }
    case SqliteAccessCondition::NulInData:
      return "nul byte found in provided data at position: " + to_string(number_);
    case SqliteAccessCondition::InvalidParameterName:
      return "Invalid parameter name: " + text;
    case SqliteAccessCondition::InvalidPath:
      return "Invalid path: " + text;
    case SqliteAccessCondition::ExecuteReturnedRows:
      return "Execute returned results - did you mean to call query?";
    case SqliteAccessCondition::NoRows:
      return "Query returned no rows";
    case SqliteAccessCondition::MoreThanOneRow:
      return "Query returned more than one row";
    case SqliteAccessCondition::InvalidColumnIndex:
      return "Invalid column index: " + to_string(column_.value_or(0));
    case SqliteAccessCondition::InvalidColumnName:
      return "Invalid column name: " + text;
    case SqliteAccessCondition::InvalidColumnType:
      return "Invalid column type " + std::string(storage_class_name(storage_class_)) +
             " at index: " + to_string(column_.value_or(0)) + ", name: " + text;
    case SqliteAccessCondition::ChangedRows:
      return "Query changed " + to_string(number_) + " rows";
    case SqliteAccessCondition::BindConversionFailed:
      return text;
    case SqliteAccessCondition::NotReadOnly:
      return "Query is not read-only";
    case SqliteAccessCondition::MultipleStatements:
      return "Multiple statements provided";
    case SqliteAccessCondition::WrongParameterCount:
      return "Wrong number of parameters passed to query. Got " + to_string(number_) + ", needed " +
             to_string(second_number_);
    case SqliteAccessCondition::SingleThreaded:
      return "SQLite was compiled or configured for single-threaded use only";
  }
  // Reached only when `condition_` holds a value outside the listed enumerators.
  return text;
}

std::string SqliteAccessError::debug() const {
  // Shows the raw code next to the quoted display text. The code is 0 for conditions other than
  // ResultCode and InputError.
  std::string out = "SqliteAccessError { code: " + std::to_string(code_) + ", display: ";
  out += debug_quote(display());
  out += " }";
  return out;
}

}  // namespace quorvel
