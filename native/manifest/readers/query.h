// Running manifest SELECTs: the row step that decodes one row at a time, the collection
// every reader uses (with the manifest read-failure rule), and the single-row query of the
// identity, column, CREATE-text, existence, foreign-key and journal checks. All run on the
// thread holding the manifest connection, inside the caller's transaction; no state of their own.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_error_classification.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

template <typename Row>
using ManifestRowDecoder = Result<Row> (*)(const SqliteStatement&);

// Advances the statement one row per call and returns the decoded record, or the end.
// A failure (of the step or the decode) ends the rows and is kept in failure().
template <typename Row>
class ManifestRowStep {
 public:
  ManifestRowStep(SqliteStatement& statement, ManifestRowDecoder<Row> decode) noexcept
      : statement_(statement), decode_(decode) {}

  std::optional<Row> next() {
    if (done_) return std::nullopt;
    Result<bool> stepped = statement_.step();
    if (!stepped.ok()) return finish(std::move(stepped).error());
    if (!*stepped) return finish(std::nullopt);
    Result<Row> row = decode_(statement_);
    if (!row.ok()) return finish(std::move(row).error());
    return std::move(row).value();
  }

  std::optional<EngineError>& failure() noexcept { return failure_; }

 private:
  std::optional<Row> finish(std::optional<EngineError> failure) {
    done_ = true;
    failure_ = std::move(failure);
    return std::nullopt;
  }

  SqliteStatement& statement_;
  ManifestRowDecoder<Row> decode_;
  bool done_ = false;
  std::optional<EngineError> failure_;
};

// Every row in order, or the failure that ended them (the partial list is dropped).
template <typename Row>
Result<std::vector<Row>> collect_manifest_rows(SqliteStatement& statement,
                                               ManifestRowDecoder<Row> decode) {
  ManifestRowStep<Row> step(statement, decode);
  std::vector<Row> rows;
  while (std::optional<Row> row = step.next()) rows.push_back(std::move(*row));
  if (step.failure().has_value()) return std::move(*step.failure());
  return rows;
}

// Prepares one fixed, bounded SELECT, binds `parameters` (their number must match) and
// collects its rows. Failures follow the manifest read-failure rule with `context`
// (metadata_read_error: the transient kinds stay, every other becomes DataCorruption).
template <typename Row>
Result<std::vector<Row>> read_manifest_rows(SqliteConnection& connection, std::string_view sql,
                                            std::span<const SqliteBinding> parameters,
                                            ManifestRowDecoder<Row> decode,
                                            std::string_view context) {
  Result<SqliteStatement> statement = connection.prepare(sql);
  if (!statement.ok()) return metadata_read_error(statement.error(), context);
  Status bound = statement->bind_all(parameters);
  if (!bound.ok()) return metadata_read_error(bound.error(), context);
  Result<std::vector<Row>> rows = collect_manifest_rows(*statement, decode);
  if (!rows.ok()) return metadata_read_error(rows.error(), context);
  return rows;
}

template <typename Row>
Result<std::vector<Row>> read_manifest_rows(SqliteConnection& connection, std::string_view sql,
                                            ManifestRowDecoder<Row> decode,
                                            std::string_view context) {
  return read_manifest_rows(connection, sql, std::span<const SqliteBinding>(), decode, context);
}

// One row or none: checks the parameter count (before any step), binds, steps once and
// decodes the first row; further rows are never read. The statement is reset on every path
// and stays prepared for the caller. Failures are returned unmapped.
template <typename Row>
Result<std::optional<Row>> run_single_row_query(SqliteStatement& statement,
                                                std::span<const SqliteBinding> parameters,
                                                ManifestRowDecoder<Row> decode) {
  QV_RETURN_IF_ERROR(statement.bind_all(parameters));
  Result<bool> stepped = statement.step();
  Result<std::optional<Row>> outcome = std::optional<Row>();
  if (!stepped.ok()) {
    outcome = std::move(stepped).error();
  } else if (*stepped) {
    Result<Row> row = decode(statement);
    if (row.ok()) {
      outcome = std::optional<Row>(std::move(row).value());
    } else {
      outcome = std::move(row).error();
    }
  }
  statement.rewind();
  return outcome;
}

// Prepares `sql` and runs it as a single-row query.
template <typename Row>
Result<std::optional<Row>> run_single_row_query(SqliteConnection& connection, std::string_view sql,
                                                std::span<const SqliteBinding> parameters,
                                                ManifestRowDecoder<Row> decode) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  return run_single_row_query(statement, parameters, decode);
}

}  // namespace quorvel
