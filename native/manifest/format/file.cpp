/*
 * Opens the manifest file and prepares its SQLite connection. Every open first inspects the path
 * without following a link and resolves the parent directory to canonical form. It opens the
 * rebuilt path and then inspects the file again. A fresh connection must then go through
 * prepare_manifest_connection: a busy timeout, checked cell-size checking, an integrity check,
 * full synchronous writes and foreign keys. enable_manifest_wal is separate and fails unless
 * SQLite reports the WAL mode back.
 */
#include "manifest/format/file.h"

#include <sqlite3.h>

#include "common/lossy_text.h"
#include "sqlite/file_probe.h"
#include "sqlite/pragma_access.h"
#include "sqlite/sqlite_error_classification.h"
#include "sqlite/text_column.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

// Every message names the caller's path through path_text, never the resolved one.
std::string display(const fs::path& path) { return path_text(path); }

EngineError not_a_real_file(const fs::path& path) {
  return EngineError::failed_precondition("manifest " + display(path) + " is not a real file");
}

// SQLite opens the canonical path, while errors name the path as given; an open failure keeps its
// kind and carries the original error as cause.
Result<SqliteConnection> open_connection(const fs::path& path, const fs::path& resolved, int flags) {
  Result<SqliteConnection> connection = SqliteConnection::open(resolved.string(), flags);
  if (!connection.ok()) {
    const EngineError& cause = connection.error();
    return storage_error_with_cause(cause.kind(), "failed to open " + display(path), cause);
  }
  // The file may have been swapped for something else between the check and the open.
  Status recheck = require_manifest_file(path);
  // On this failure the open connection is dropped together with the Result.
  if (!recheck.ok()) return std::move(recheck).error();
  return connection;
}

}  // namespace

Status require_manifest_file(const fs::path& path) {
  const LinkStatus status = read_link_status(path);
  if (status.missing()) {
    // A missing required manifest is reported as DataCorruption, not as an I/O error; the I/O
    // diagnostic and its source are kept.
    EngineError io = storage_io_error("required manifest " + display(path) + " is missing", *status.failure);
    return EngineError(ErrorKind::DataCorruption, io.diagnostic(), io.shared_source());
  }
  if (status.failed()) return storage_io_error("failed to inspect " + display(path), *status.failure);
  // A symbolic link, a directory or any other non-regular entry is a FailedPrecondition.
  if (status.kind != PathKind::RegularFile) return not_a_real_file(path);
  return ok_status();
}

Result<fs::path> resolve_manifest_directory(const fs::path& path) {
  // An empty path, or a root-only path such as "/", has no relative part and stops here.
  if (!path.has_relative_path()) {
    return EngineError::failed_precondition("manifest path " + display(path) +
                                            " has no parent directory");
  }
  fs::path parent = path.parent_path();
  // A bare name such as "manifest.sqlite" has an empty parent, which becomes "." so that the
  // current directory is inspected.
  if (parent.empty()) parent = ".";
  const LinkStatus status = read_link_status(parent);
  if (status.failure) {
    return storage_io_error("failed to inspect manifest directory " + display(parent), *status.failure);
  }
  // The parent's status is read without following a link, so a link to a directory fails here too.
  if (status.kind != PathKind::Directory) {
    return EngineError::failed_precondition("manifest path " + display(parent) +
                                            " is not a real directory");
  }
  const fs::path name = path.filename();
  // A path ending in a separator, such as "dir/", has an empty file name, so it fails here along
  // with "." and "..".
  if (name.empty() || name == "." || name == "..") {
    return EngineError::failed_precondition("manifest path " + display(path) + " has no file name");
  }
  std::variant<fs::path, IoError> canonical = canonical_path(parent);
  if (IoError* failure = std::get_if<IoError>(&canonical)) {
    return storage_io_error("failed to resolve manifest directory " + display(parent), std::move(*failure));
  }
  // Only the directory is canonicalized; the file name is appended unchanged.
  return std::get<fs::path>(canonical) / name;
}

Result<SqliteConnection> open_manifest_file(const fs::path& path) {
  const LinkStatus status = read_link_status(path);
  if (status.failed()) return storage_io_error("failed to inspect " + display(path), *status.failure);
  // A missing file is allowed because the create flags below make it, but an existing entry must
  // still be a regular file.
  if (!status.missing() && status.kind != PathKind::RegularFile) return not_a_real_file(path);
  QV_ASSIGN_OR_RETURN(fs::path resolved, resolve_manifest_directory(path));
  return open_connection(path, resolved, kManifestCreateFlags);
}

Result<SqliteConnection> open_existing_manifest(const fs::path& path) {
  QV_RETURN_IF_ERROR(require_manifest_file(path));
  QV_ASSIGN_OR_RETURN(fs::path resolved, resolve_manifest_directory(path));
  return open_connection(path, resolved, kManifestOpenFlags);
}

Status prepare_manifest_connection(SqliteConnection& connection) {
  // The timeout is set before configure_manifest_connection runs its statements.
  QV_RETURN_IF_ERROR(connection.set_busy_timeout(kDefaultBusyTimeoutMs));
  return configure_manifest_connection(connection);
}

Status configure_manifest_connection(SqliteConnection& connection) {
  QV_RETURN_IF_ERROR(set_pragma(connection, "cell_size_check", std::string_view("ON")));
  // The value is read back, and must be 1, so a setting that did not take effect fails as Internal
  // and not silently.
  QV_ASSIGN_OR_RETURN(std::int64_t cell_size_check, read_pragma<std::int64_t>(connection, "cell_size_check"));
  if (cell_size_check != 1) {
    return EngineError::internal("SQLite did not enable manifest b-tree cell-size checking");
  }
  QV_ASSIGN_OR_RETURN(SqliteStatement check, connection.prepare("PRAGMA main.integrity_check(1)"));
  QV_ASSIGN_OR_RETURN(std::vector<std::string> verdict, collect_text_column(check));
  // integrity_check(1) reports at most one problem row. Only a single "ok" row passes, so an error
  // row or an empty result is DataCorruption.
  if (verdict.size() != 1 || verdict.front() != "ok") {
    return EngineError::data_corruption("SQLite manifest integrity verification failed");
  }
  // synchronous and foreign_keys are set only after the integrity check has passed.
  QV_RETURN_IF_ERROR(set_pragma(connection, "synchronous", std::string_view("FULL")));
  return set_pragma(connection, "foreign_keys", std::string_view("ON"));
}

Status enable_manifest_wal(SqliteConnection& connection) {
  QV_ASSIGN_OR_RETURN(std::string mode, set_pragma_and_read(connection, "journal_mode", "WAL"));
  if (sqlite3_stricmp(mode.c_str(), "wal") == 0) return ok_status();
  return EngineError::failed_precondition("SQLite retained journal mode " + mode +
                                          " instead of enabling WAL");
}

}  // namespace quorvel
