// Turns every failure of SQLite work into an EngineError through one table, so the same
// SQLite failure reaches Python as the same exception wherever it happens.
// Pure functions of their arguments; no shared state.
//
// `engine_issued` separates SQL the user wrote (request statements, the statement batch
// of a schema migration) from SQL the engine issues itself (pragmas, transactions,
// metadata reads and writes, checks). Failures of engine-issued SQL that would blame the
// SQL become Internal, and failures about the shape of stored data DataCorruption.
#pragma once

#include <string_view>

#include "common/engine_error.h"
#include "sqlite/sqlite_access_error.h"

namespace quorvel {

// Who wrote the SQL a statement or call runs.
enum class SqlOrigin : std::uint8_t { User, Engine };

// The kind of an access failure (pure table lookup).
ErrorKind sqlite_error_kind(const SqliteAccessError& error, bool engine_issued) noexcept;

// Kind from the tables; diagnostic = the record's display text; source = the record.
EngineError classify_sqlite_error(SqliteAccessError error, bool engine_issued);
inline EngineError classify_sqlite_error(SqliteAccessError error, SqlOrigin origin) {
  return classify_sqlite_error(std::move(error), origin == SqlOrigin::Engine);
}
inline EngineError classify_internal_sqlite_error(SqliteAccessError error) {
  return classify_sqlite_error(std::move(error), true);
}

// The access record an EngineError of the access layer carries as its source, or null.
// Lets callers tell conditions apart, e.g. the no-row failure of a single-row query.
const SqliteAccessError* sqlite_access_error(const EngineError& error) noexcept;
inline bool is_no_rows_error(const EngineError& error) noexcept {
  const SqliteAccessError* access = sqlite_access_error(error);
  return access != nullptr && access->condition() == SqliteAccessCondition::NoRows;
}

// A file-system failure met while opening or inspecting storage files: the kind follows
// the error number or category; the diagnostic is `message`; the source is the error.
EngineError storage_io_error(std::string_view message, IoError error);

// A new error of `kind` with `message`, keeping the whole cause as its source.
EngineError storage_error_with_cause(ErrorKind kind, std::string_view message, EngineError cause);

// A failed read of stored metadata (shard or manifest). The failure is taken as
// engine-issued (reclassified from its access record when it came from user-origin SQL);
// PermissionDenied, ReadOnly, Busy, Cancelled, StorageFull, OutOfMemory and
// StorageUnavailable are kept, every other kind becomes DataCorruption; the result has
// `message` as diagnostic and the classified failure as source.
EngineError metadata_read_error(const EngineError& failure, std::string_view message);
// A failed engine-issued read of shard metadata.
inline EngineError shard_read_error(const EngineError& failure, std::string_view message) {
  return metadata_read_error(failure, message);
}

}  // namespace quorvel
