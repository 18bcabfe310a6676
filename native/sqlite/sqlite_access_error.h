// SqliteAccessError: the failure record of the SQLite access layer (connection,
// statement, column reads, pragmas). Plain immutable data once built; it becomes the
// source of the classified EngineError, so it is safe to share across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/engine_error.h"
#include "sqlite/utf8_check.h"

struct sqlite3;

namespace quorvel {

enum class SqliteAccessCondition : std::uint8_t {
  ResultCode,            // a failing SQLite call
  InputError,            // prepare failed with an error offset
  ConversionFailed,      // a column value could not be converted
  IntegerOutOfRange,     // an integer does not fit the requested type
  InvalidUtf8,           // text that is not UTF-8
  NulInData,             // NUL byte inside SQL text handed to SQLite
  InvalidParameterName,  // a named parameter that the statement lacks
  InvalidPath,           // a database path SQLite cannot take
  ExecuteReturnedRows,   // a statement run for its effect produced a row
  NoRows,                // a single-row query found no row
  MoreThanOneRow,        // a single-row query found several
  InvalidColumnIndex,    // a column index beyond the row
  InvalidColumnName,     // a column name the row lacks
  InvalidColumnType,     // the storage class does not match the requested type
  ChangedRows,           // a statement changed an unexpected number of rows
  BindConversionFailed,  // a parameter value could not be converted for binding
  NotReadOnly,           // a statement required to be read-only writes
  MultipleStatements,    // an SQL text holds more than one statement
  WrongParameterCount,   // supplied and needed parameter counts differ
  SingleThreaded,        // SQLite built without thread safety
};

// SQLite's fundamental datatypes, named as they appear in messages.
enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };
std::string_view storage_class_name(StorageClass storage_class) noexcept;
// The storage class of an SQLITE_INTEGER .. SQLITE_NULL type code.
StorageClass storage_class_from_sqlite(int type_code) noexcept;

class SqliteAccessError final : public ErrorSource {
 public:
  // A failing SQLite call on `db` (may be null). The message is the connection's when
  // its current error code is `code`, else none (the display then names the code).
  static SqliteAccessError from_result_code(sqlite3* db, int code);
  // A result-code failure with an explicit message (none: the code's generic text).
  static SqliteAccessError result_code(int code, std::optional<std::string> message);
  static SqliteAccessError input_error(int code, std::string message, std::string sql, int offset);
  // A failed prepare of `sql` on `db`: an input error naming the SQL text when SQLite blames
  // a position in it under a code it gives no specific meaning (in practice SQLITE_ERROR),
  // else as from_result_code.
  static SqliteAccessError prepare_failure(sqlite3* db, int code, std::string_view sql);
  static SqliteAccessError conversion_failed(std::optional<int> column, StorageClass storage_class,
                                             std::string converter_text);
  static SqliteAccessError integer_out_of_range(std::optional<int> column, std::int64_t value);
  static SqliteAccessError invalid_utf8(std::optional<int> column, Utf8Error error);
  static SqliteAccessError nul_in_data(std::size_t position);
  static SqliteAccessError invalid_parameter_name(std::string name);
  static SqliteAccessError invalid_path(std::string path);
  static SqliteAccessError execute_returned_rows();
  static SqliteAccessError no_rows();
  static SqliteAccessError more_than_one_row();
  static SqliteAccessError invalid_column_index(int column);
  static SqliteAccessError invalid_column_name(std::string name);
  static SqliteAccessError invalid_column_type(int column, std::string name, StorageClass storage_class);
  static SqliteAccessError changed_rows(std::int64_t count);
  static SqliteAccessError bind_conversion_failed(std::string converter_text);
  static SqliteAccessError not_read_only();
  static SqliteAccessError multiple_statements();
  static SqliteAccessError wrong_parameter_count(std::int64_t supplied, std::int64_t needed);
  static SqliteAccessError single_threaded();

  SqliteAccessCondition condition() const noexcept { return condition_; }
  // The extended result code of ResultCode and InputError failures, else 0.
  int code() const noexcept { return code_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  explicit SqliteAccessError(SqliteAccessCondition condition) : condition_(condition) {}

  SqliteAccessCondition condition_;
  StorageClass storage_class_ = StorageClass::Null;
  int code_ = 0;
  std::optional<int> column_;      // column index, parameter offset or SQL offset
  std::int64_t number_ = 0;        // integer value, position, count or supplied count
  std::int64_t second_number_ = 0; // needed parameter count
  std::optional<std::string> text_;  // message, name, path or converter text
  std::string sql_;
  std::optional<Utf8Error> utf8_error_;
};

}  // namespace quorvel
