#include "sqlite/pragma_access.h"

namespace quorvel {

namespace {

// A plain identifier is ASCII letters or underscores, with digits allowed after the first
// character: journal_mode passes, while 2x, a-b or an empty name do not.
bool is_plain_identifier(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Doubles every `quote` inside `text` and wraps it in `quote`.
void append_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (char c : text) {
    // Doubling keeps the literal closed: it's quoted with ' becomes 'it''s'.
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
}

void append_name(std::string& out, std::string_view name) {
  out += "PRAGMA ";
  if (is_plain_identifier(name)) {
    out += name;
  } else {
    append_quoted(out, name, '"');
  }
}

Status run_to_completion(SqliteConnection& connection, const std::string& sql) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return ok_status();
  }
}

template <typename T>
Result<T> read_column(const SqliteStatement& statement);
template <>
Result<std::int64_t> read_column<std::int64_t>(const SqliteStatement& statement) {
  return statement.read_int64(0);
}
template <>
Result<std::string> read_column<std::string>(const SqliteStatement& statement) {
  return statement.read_text(0);
}

// Prepares `sql`, requires no parameters, steps once and reads column 0 as T.
template <typename T>
Result<T> read_first_value(SqliteConnection& connection, const std::string& sql) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  QV_RETURN_IF_ERROR(statement.require_no_parameters());
  QV_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return statement.fail(SqliteAccessError::no_rows());
  return read_column<T>(statement);
}

}  // namespace

std::string pragma_read_sql(std::string_view name) {
  std::string sql;
  append_name(sql, name);
  return sql;
}

std::string pragma_set_sql(std::string_view name, std::int64_t value) {
  std::string sql = pragma_read_sql(name);
  sql.push_back('=');
  sql += std::to_string(value);
  return sql;
}

std::string pragma_set_sql(std::string_view name, std::string_view value) {
  std::string sql = pragma_read_sql(name);
  sql.push_back('=');
  append_quoted(sql, value, '\'');
  return sql;
}

Status set_pragma(SqliteConnection& connection, std::string_view name, std::int64_t value) {
  return run_to_completion(connection, pragma_set_sql(name, value));
}

Status set_pragma(SqliteConnection& connection, std::string_view name, std::string_view value) {
  return run_to_completion(connection, pragma_set_sql(name, value));
}

template <typename T>
Result<T> read_pragma(SqliteConnection& connection, std::string_view name) {
  return read_first_value<T>(connection, pragma_read_sql(name));
}
template Result<std::int64_t> read_pragma<std::int64_t>(SqliteConnection&, std::string_view);
template Result<std::string> read_pragma<std::string>(SqliteConnection&, std::string_view);

Result<std::string> set_pragma_and_read(SqliteConnection& connection, std::string_view name,
                                        std::string_view value) {
  // The set statement itself yields the row read here, as journal_mode reports the mode actually
  // chosen.
  return read_first_value<std::string>(connection, pragma_set_sql(name, value));
}

}  // namespace quorvel
