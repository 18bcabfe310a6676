/*
 * Creates, checks and opens the SQLite shard files of a manifest's shard layout.
 * open_or_create_shard checks the layout format, scans the `shards` directory, and classifies
 * every expected file into a plan without writing anything. It then creates the directory if a
 * file is absent, stamps each file that is not Ready inside its own immediate transaction,
 * rescans, and reopens every shard through open_ready_shard to verify the finished set. Every file
 * and directory check reads link status without following links. Each connection lives only within
 * the step that opened it.
 */
#include "storage/shard_files.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "common/ascii_case.h"
#include "common/hex.h"
#include "common/lossy_text.h"
#include "manifest/errors.h"
#include "manifest/format/tables.h"
#include "sqlite/file_probe.h"
#include "sqlite/immediate_transaction.h"
#include "sqlite/pragma_access.h"
#include "sqlite/single_row_query.h"
#include "sqlite/sqlite_error_classification.h"
#include "sqlite/utf8_check.h"
#include "storage/shard_metadata.h"

namespace quorvel {

namespace {

// The underscore is escaped so that only SQLite's own "sqlite_" prefix is skipped; an
// application object named like "sqliteX..." still counts.
constexpr std::string_view kUserObjectsSql =
    "SELECT EXISTS( SELECT 1 FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' LIMIT 1 )";
// Matches any object type (table, index, view, trigger) whose name equals the bound name, letter
// case ignored, so an index named like the metadata table also conflicts.
constexpr std::string_view kConflictingObjectSql =
    "SELECT EXISTS( SELECT 1 FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE LIMIT 1 )";
// Narrower than kConflictingObjectSql: only tables and views of the main schema count.
constexpr std::string_view kObjectExistsNocaseSql =
    "SELECT EXISTS( SELECT 1 FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view') )";
// Generations above this are refused before being cast to the signed value stored as user_version.
constexpr std::uint64_t kMaxUserVersion = 0x7fffffff;

// Text form of a path as it appears in every error message of this file.
std::string shown(const std::filesystem::path& path) { return path_text(path); }

// An error of `kind` whose source is the file-system failure.
EngineError io_failure_as(ErrorKind kind, std::string message, IoError failure) {
  // The original file-system failure is kept as the error's source, while `kind` replaces the kind
  // the I/O classification would give.
  auto source = classify_io_error(std::move(failure), message).shared_source();
  return EngineError(kind, std::move(message), std::move(source));
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Strips `suffix` and checks whether what remains is an expected shard name, e.g.
// "0003.sqlite-wal" becomes "0003.sqlite".
bool ends_with_name(std::string_view name, std::string_view suffix, const ExpectedShardNames& expected) {
  if (name.size() < suffix.size() || !name.ends_with(suffix)) return false;
  return expected.contains(std::string(name.substr(0, name.size() - suffix.size())));
}

// Only the sidecars of expected shards are accepted; a "-wal" file of an unlisted shard falls
// through to the later checks.
bool is_sidecar_name(std::string_view name, const ExpectedShardNames& expected) {
  if (name.size() < 4) return false;
  return ends_with_name(name, "-wal", expected) || ends_with_name(name, "-shm", expected) ||
         (name.size() >= 8 && ends_with_name(name, "-journal", expected));
}

// Four ASCII digits followed by ".sqlite", 11 characters in all, e.g. "0512.sqlite"; used to
// refuse shard-shaped files outside the expected range.
bool looks_like_shard_file(std::string_view name) noexcept {
  return name.size() == 11 && is_ascii_digit(name[0]) && is_ascii_digit(name[1]) && is_ascii_digit(name[2]) &&
         is_ascii_digit(name[3]) && name.substr(4) == ".sqlite";
}

// Deleter for unique_ptr so the directory stream is closed on every return path of the scan.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The entry's type as the listing reports it, links never followed.
std::variant<PathKind, IoError> entry_kind(const dirent& entry, const std::filesystem::path& entry_path) {
  // The type from readdir is trusted when present; DT_UNKNOWN, which some file systems report for
  // every entry, falls back to a link-status read of the path.
  switch (entry.d_type) {
    case DT_REG: return PathKind::RegularFile;
    case DT_DIR: return PathKind::Directory;
    case DT_LNK: return PathKind::SymbolicLink;
    case DT_UNKNOWN: break;
    default: return PathKind::Other;
  }
  LinkStatus status = read_link_status(entry_path);
  if (status.failure) return *status.failure;
  return status.kind;
}

// One directory entry of the scan; an error for a refused entry.
Status check_shard_directory_entry(const std::filesystem::path& shards_dir, const dirent& entry,
                                   const ExpectedShardNames& expected) {
  const std::string_view name(entry.d_name);
  // Entry names must be valid UTF-8 before they are joined into paths or error messages.
  if (check_utf8(name)) return EngineError::failed_precondition("shard directory contains a non-UTF-8 entry name");
  const std::filesystem::path entry_path = shards_dir / name;
  std::variant<PathKind, IoError> kind_or_error = entry_kind(entry, entry_path);
  if (IoError* failure = std::get_if<IoError>(&kind_or_error)) {
    return storage_io_error("failed to inspect " + shown(entry_path), std::move(*failure));
  }
  const PathKind kind = std::get<PathKind>(kind_or_error);
  // Links are refused before the name checks, so even a link carrying an expected shard name is an
  // error.
  if (kind == PathKind::SymbolicLink) {
    return EngineError::failed_precondition("shard directory entry " + shown(entry_path) + " is a symbolic link");
  }
  // Expected shard files and their sidecars must be regular files; a directory named "0001.sqlite"
  // is refused.
  if (expected.contains(std::string(name))) {
    if (kind == PathKind::RegularFile) return ok_status();
    return EngineError::failed_precondition("required shard " + shown(entry_path) + " is not a regular file");
  }
  if (is_sidecar_name(name, expected)) {
    if (kind == PathKind::RegularFile) return ok_status();
    return EngineError::failed_precondition("SQLite sidecar " + shown(entry_path) + " is not a regular file");
  }
  if (looks_like_shard_file(name)) {
    return EngineError::failed_precondition("shard directory contains unexpected database file " + std::string(name));
  }
  // Any other entry that is not shard-shaped is tolerated and left untouched.
  return ok_status();
}

// The statement must return exactly one row whose first column is read as a boolean, which the
// EXISTS queries above always give.
Result<bool> exists_probe(SqliteConnection& connection, std::string_view sql, std::span<const SqliteBinding> values) {
  QV_ASSIGN_OR_RETURN(SqliteStatement statement, connection.prepare(sql));
  return query_single_row(statement, values, [](const SqliteStatement& row) { return row.read_bool(0); });
}

EngineError missing_shard_at(std::uint16_t shard_index, const std::filesystem::path& path) {
  return EngineError::data_corruption("required shard " + std::to_string(shard_index) + " is missing at " +
                                      shown(path));
}

// The path is checked as a regular non-link file before SQLite opens it, and the opened connection
// must not be read-only, since it will be stamped.
Result<SqliteConnection> open_existing_shard_for_write(const std::filesystem::path& path) {
  QV_RETURN_IF_ERROR(require_shard_file(path));
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_connection(path));
  QV_RETURN_IF_ERROR(require_writable_shard(connection));
  return connection;
}

// Opens with the create flags on the canonicalized path; the failure keeps SQLite's error kind and
// carries it as the cause.
Result<SqliteConnection> create_shard_file(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(std::filesystem::path resolved, resolve_shard_directory(path));
  Result<SqliteConnection> opened = SqliteConnection::open(resolved.native(), kShardCreateFlags);
  if (!opened.ok()) {
    const ErrorKind kind = opened.error().kind();
    return storage_error_with_cause(kind, "failed to create shard " + shown(path), std::move(opened).error());
  }
  QV_RETURN_IF_ERROR(enable_shard_cell_size_check(*opened));
  QV_RETURN_IF_ERROR(require_writable_shard(*opened));
  return opened;
}

// Stamps one file of the plan inside its own transaction; a file found Ready (stamped by
// another process meanwhile) is left alone.
Status stamp_shard_file(const ShardFileRecord& record, std::uint64_t generation, const ShardLayout& layout) {
  // The generation is already bounded by check_shard_layout_format, so this cast cannot overflow.
  const std::int64_t stamped_generation = static_cast<std::int64_t>(generation);
  // Presence is probed again rather than taken from the plan, because the file may have appeared
  // or vanished since planning.
  QV_ASSIGN_OR_RETURN(bool present, inspect_shard_file(record.path));
  std::optional<SqliteConnection> opened;
  if (present) {
    QV_ASSIGN_OR_RETURN(opened, open_existing_shard_for_write(record.path));
  } else if (layout.layout_state != ShardLayoutState::Creating) {
    return missing_shard_at(record.shard_index, record.path);
  } else {
    QV_ASSIGN_OR_RETURN(opened, create_shard_file(record.path));
  }
  SqliteConnection& connection = *opened;

  QV_ASSIGN_OR_RETURN(ShardFileState state,
                      classify_shard_file(connection, record.path, record.shard_index, generation, layout));
  if (state == ShardFileState::Ready) return ok_status();
  QV_RETURN_IF_ERROR(set_shard_durability_pragmas(connection));
  // Only a New file needs the switch to WAL; an Adoptable file was already required to be in WAL
  // by classify_shard_file. The switch happens here because SQLite does not change into WAL inside
  // an open transaction.
  if (state == ShardFileState::New) QV_RETURN_IF_ERROR(enable_shard_wal(connection, record.path));

  {
    QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
    // The classification is repeated under the immediate transaction, because another process may
    // have stamped the file between the first check and taking the lock.
    QV_ASSIGN_OR_RETURN(state, classify_shard_file(connection, record.path, record.shard_index, generation, layout));
    if (state == ShardFileState::Ready) return ok_status();
    // The metadata table, its row, application_id and user_version are all written in one
    // transaction. The file is verified before the commit, so a failed check discards the whole
    // stamp.
    QV_RETURN_IF_ERROR(connection.execute_batch(kShardMetadataCreateSql));
    QV_RETURN_IF_ERROR(insert_shard_metadata(connection, layout.layout_id, record.shard_index));
    QV_RETURN_IF_ERROR(set_pragma(connection, "application_id", layout.shard_application_id));
    QV_RETURN_IF_ERROR(set_pragma(connection, "user_version", stamped_generation));
    QV_RETURN_IF_ERROR(verify_ready_shard(connection, record.path, record.shard_index, stamped_generation,
                                          layout.layout_id, layout.shard_application_id));
    QV_RETURN_IF_ERROR(transaction.commit());
  }
  // The file is verified again after the commit, on what the committed file now holds.
  return verify_ready_shard(connection, record.path, record.shard_index, stamped_generation, layout.layout_id,
                            layout.shard_application_id);
}

// Planning only opens and classifies; nothing is written. A refused or foreign file therefore
// aborts before any shard is stamped.
Result<std::vector<ShardFileRecord>> plan_shard_files(const std::filesystem::path& shards_dir,
                                                      std::uint16_t shard_count, bool directory_exists,
                                                      std::uint64_t generation, const ShardLayout& layout) {
  std::vector<ShardFileRecord> plan;
  plan.reserve(shard_count);
  for (std::uint16_t j = 0; j < shard_count; ++j) {
    ShardFileRecord record{shard_file_path(shards_dir, j), j, ShardFileState::Absent};
    bool present = false;
    // With no directory, every file is treated as absent without probing.
    if (directory_exists) {
      QV_ASSIGN_OR_RETURN(present, inspect_shard_file(record.path));
    }
    if (present) {
      // The connection is closed at the end of each iteration; stamping later opens its own.
      QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_existing_shard_for_write(record.path));
      QV_ASSIGN_OR_RETURN(record.state, classify_shard_file(connection, record.path, j, generation, layout));
    } else if (layout.layout_state != ShardLayoutState::Creating) {
      return missing_shard_at(j, record.path);
    }
    plan.push_back(std::move(record));
  }
  return plan;
}

Status create_shard_directory(const std::filesystem::path& shards_dir, std::uint16_t shard_count) {
  // A path with an embedded NUL would be cut short by c_str(), so it is refused before mkdir.
  if (has_nul_byte(shards_dir)) return storage_io_error("failed to create " + shown(shards_dir), nul_path_error());
  // The mode is reduced by the process umask as with any mkdir.
  if (::mkdir(shards_dir.c_str(), 0777) == 0) return ok_status();
  const int error = errno;
  if (error == EEXIST) {
    // Someone else made it meanwhile: it must still pass the scan.
    QV_RETURN_IF_ERROR(scan_shard_directory(shards_dir, shard_count, false));
    return ok_status();
  }
  return storage_io_error("failed to create " + shown(shards_dir), io_error_from_errno(error));
}

}  // namespace

std::string shard_file_name(std::uint16_t shard_index) {
  char name[16];
  // Zero-padded to four digits; indices of 10000 and above print with five digits and still fit
  // the buffer.
  std::snprintf(name, sizeof name, "%04u.sqlite", static_cast<unsigned>(shard_index));
  return name;
}

std::filesystem::path shard_file_path(const std::filesystem::path& shards_dir, std::uint16_t shard_index) {
  return shards_dir / shard_file_name(shard_index);
}

void register_expected_shard_file(ExpectedShardNames& names, std::uint16_t first, std::uint16_t end) {
  // The range is half-open [first, end); when end <= first nothing is inserted, e.g. (0, 3)
  // registers "0000.sqlite" to "0002.sqlite".
  if (end > first) names.reserve(names.size() + (end - first));
  for (std::uint16_t index = first; index < end; ++index) names.insert(shard_file_name(index));
}

EngineError shard_path_not_directory_error(const std::filesystem::path& path) {
  return EngineError::failed_precondition("shard path " + shown(path) + " is not a real directory");
}

EngineError shard_index_out_of_range_error(std::uint16_t shard_index) {
  return EngineError::internal("shard " + std::to_string(shard_index) + " is outside the supported range");
}

Status check_shard_layout_format(std::uint16_t shard_count, std::uint64_t generation,
                                 std::int64_t shard_application_id, std::uint32_t shard_metadata_version) {
  // The counts were validated earlier, so a value out of range here is reported as an internal
  // error, not as bad input.
  if (shard_count < kMinShardCount || shard_count > kMaxShardCount) {
    return EngineError::internal("validated shard layout has an invalid shard count");
  }
  // Only metadata format version 1 and the one shard application id are supported; anything else
  // is treated as a corrupt manifest.
  if (generation > kMaxUserVersion) return manifest_error(ErrorKind::FailedPrecondition, kGenerationTooLarge);
  if (shard_application_id != kShardApplicationId || shard_metadata_version != 1) {
    return EngineError::data_corruption("manifest shard-layout format is unsupported");
  }
  return ok_status();
}

Result<bool> scan_shard_directory(const std::filesystem::path& shards_dir, std::uint16_t shard_count,
                                  bool allow_missing) {
  // Link status is read without following links, so a symbolic link at the directory path is
  // refused as not a real directory.
  LinkStatus status = read_link_status(shards_dir);
  if (status.missing()) {
    if (allow_missing) return false;
    return io_failure_as(ErrorKind::DataCorruption, "required shard directory " + shown(shards_dir) + " is missing",
                         std::move(*status.failure));
  }
  if (status.failed()) return storage_io_error("failed to inspect " + shown(shards_dir), std::move(*status.failure));
  if (status.kind != PathKind::Directory) {
    return shard_path_not_directory_error(shards_dir);
  }

  // Only names 0..shard_count-1 are expected; a leftover file for a higher index makes the scan
  // fail.
  ExpectedShardNames expected;
  register_expected_shard_file(expected, 0, shard_count);

  std::unique_ptr<DIR, DirCloser> dir(::opendir(shards_dir.c_str()));
  if (!dir) return storage_io_error("failed to enumerate " + shown(shards_dir), io_error_from_errno(errno));
  std::size_t examined = 0;
  while (true) {
    // errno is cleared before each readdir so that a null return can be told apart: end of listing
    // leaves errno at zero.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return storage_io_error("failed to enumerate " + shown(shards_dir), io_error_from_errno(errno));
      return true;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The limit is checked before counting, so exactly kShardDirectoryEntryLimit entries pass and
    // the next one fails; "." and ".." are not counted.
    if (examined == kShardDirectoryEntryLimit) {
      return EngineError::limit_exceeded("shard directory " + shown(shards_dir) + " exceeds its bounded entry limit");
    }
    ++examined;
    QV_RETURN_IF_ERROR(check_shard_directory_entry(shards_dir, *entry, expected));
  }
}

Result<bool> inspect_shard_file(const std::filesystem::path& path) {
  LinkStatus status = read_link_status(path);
  // Missing means false; any other failure is an I/O error; anything present, even a link or
  // directory, is true.
  if (status.missing()) return false;
  if (status.failed()) return storage_io_error("failed to inspect " + shown(path), std::move(*status.failure));
  return true;
}

Status require_shard_file(const std::filesystem::path& path) {
  LinkStatus status = read_link_status(path);
  // Unlike inspect_shard_file, absence is an error here, classified as data corruption with the
  // file-system failure as its source.
  if (status.missing()) {
    return io_failure_as(ErrorKind::DataCorruption, "required shard " + shown(path) + " is missing",
                         std::move(*status.failure));
  }
  if (status.failed()) return storage_io_error("failed to inspect " + shown(path), std::move(*status.failure));
  if (status.kind != PathKind::RegularFile) {
    return EngineError::failed_precondition("required shard " + shown(path) + " is not a real file");
  }
  return ok_status();
}

Result<std::filesystem::path> resolve_shard_directory(const std::filesystem::path& path) {
  // False for an empty path or a root-only path such as "/", which name no file inside a
  // directory.
  if (!path.has_relative_path()) {
    return EngineError::failed_precondition("shard path " + shown(path) + " has no parent directory");
  }
  std::filesystem::path parent = path.parent_path();
  // A bare file name such as "0003.sqlite" is resolved against the current directory.
  if (parent.empty()) parent = ".";
  LinkStatus status = read_link_status(parent);
  if (status.failure) {
    return storage_io_error("failed to inspect shard directory " + shown(parent), std::move(*status.failure));
  }
  // The parent must itself be a directory, not a link to one, since link status is read without
  // following.
  if (status.kind != PathKind::Directory) {
    return shard_path_not_directory_error(parent);
  }
  const std::filesystem::path file_name = path.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return EngineError::failed_precondition("shard path " + shown(path) + " has no file name");
  }
  std::variant<std::filesystem::path, IoError> canonical = canonical_path(parent);
  if (IoError* failure = std::get_if<IoError>(&canonical)) {
    return storage_io_error("failed to resolve shard directory " + shown(parent), std::move(*failure));
  }
  // For example, "data/shards/0003.sqlite" becomes the canonical absolute form of "data/shards"
  // joined with "0003.sqlite". Only the directory part is canonicalized; the file name is kept as
  // given.
  return std::get<std::filesystem::path>(canonical) / file_name;
}

Result<SqliteConnection> open_shard_connection(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(std::filesystem::path resolved, resolve_shard_directory(path));
  Result<SqliteConnection> opened = SqliteConnection::open(resolved.native(), kShardOpenFlags);
  if (!opened.ok()) {
    const ErrorKind kind = opened.error().kind();
    return storage_error_with_cause(kind, "failed to open shard " + shown(path), std::move(opened).error());
  }
  // Every opened shard connection, new or existing, gets cell-size checks before any other use.
  QV_RETURN_IF_ERROR(enable_shard_cell_size_check(*opened));
  return opened;
}

Status enable_shard_cell_size_check(SqliteConnection& connection) {
  QV_RETURN_IF_ERROR(set_pragma(connection, "cell_size_check", "ON"));
  QV_ASSIGN_OR_RETURN(std::int64_t enabled, read_pragma<std::int64_t>(connection, "cell_size_check"));
  if (enabled != 1) return EngineError::failed_precondition("SQLite did not enable required shard cell-size checks");
  return ok_status();
}

Status require_writable_shard(SqliteConnection& connection) {
  // sqlite3_db_readonly returns 1 for read-only, 0 for read-write, and -1 when "main" is not an
  // attached database name, which is reported as misuse.
  const int readonly = sqlite3_db_readonly(connection.handle(), "main");
  if (readonly < 0) {
    return classify_internal_sqlite_error(SqliteAccessError::result_code(SQLITE_MISUSE, std::nullopt));
  }
  if (readonly == 1) return EngineError(ErrorKind::ReadOnly, "required shard opened read-only");
  return ok_status();
}

Status set_shard_durability_pragmas(SqliteConnection& connection) {
  QV_RETURN_IF_ERROR(set_pragma(connection, "synchronous", "FULL"));
  return set_pragma(connection, "foreign_keys", "ON");
}

Status read_shard_journal_mode(SqliteConnection& connection, const std::filesystem::path& path) {
  Result<std::string> mode = read_pragma<std::string>(connection, "journal_mode");
  if (!mode.ok()) return shard_read_error(mode.error(), "failed to read shard journal mode");
  // Letter case is ignored, since SQLite reports the mode in lower case.
  if (!equals_ascii_nocase(*mode, "wal")) {
    return EngineError::failed_precondition("shard " + shown(path) + " uses journal mode " + *mode + ", expected WAL");
  }
  return ok_status();
}

Status enable_shard_wal(SqliteConnection& connection, const std::filesystem::path& path) {
  // The mode SQLite reports after the set is checked, because a request for WAL can leave the
  // previous mode in place.
  QV_ASSIGN_OR_RETURN(std::string mode, set_pragma_and_read(connection, "journal_mode", "WAL"));
  if (!equals_ascii_nocase(mode, "wal")) {
    return EngineError::failed_precondition("SQLite retained journal mode " + mode + " instead of enabling WAL for " +
                                            shown(path));
  }
  return ok_status();
}

// A read failure is narrowed with the shard-read context here, unlike schema_object_exists_nocase.
Result<bool> shard_has_user_objects(SqliteConnection& connection) {
  Result<bool> found = exists_probe(connection, kUserObjectsSql, {});
  if (!found.ok()) return shard_read_error(found.error(), "failed to inspect new shard schema");
  return found;
}

Result<bool> schema_object_exists_nocase(SqliteConnection& connection, std::string_view name) {
  const SqliteBinding value(SqliteTextRef{name});
  return exists_probe(connection, kObjectExistsNocaseSql, {&value, 1});
}

Result<ShardFileState> classify_shard_file(SqliteConnection& connection, const std::filesystem::path& path,
                                           std::uint16_t shard_index, std::uint64_t generation,
                                           const ShardLayout& layout) {
  QV_ASSIGN_OR_RETURN(ShardIdentity identity, read_shard_identity(connection));
  const std::string shard = std::to_string(shard_index);
  // An owned file must carry exactly the catalog generation. For generation 5, user_version 7 is
  // reported as newer than the catalog, while 3 is corruption. The comparisons use std::cmp_* so
  // that a negative user_version counts as older, not as a large unsigned value.
  if (identity.application_id == layout.shard_application_id) {
    const std::string found = std::to_string(identity.user_version);
    if (std::cmp_greater(identity.user_version, generation)) {
      return EngineError::failed_precondition("shard " + shard + " schema generation " + found +
                                              " is newer than the catalog generation " + std::to_string(generation));
    }
    if (std::cmp_less(identity.user_version, generation)) {
      return EngineError::data_corruption("shard " + shard + " schema generation " + found +
                                          " does not match catalog generation " + std::to_string(generation));
    }
    QV_RETURN_IF_ERROR(read_shard_journal_mode(connection, path));
    QV_RETURN_IF_ERROR(check_shard_metadata_table(connection, shard_index, layout.layout_id));
    return ShardFileState::Ready;
  }
  // Neither an owned nor a blank identity: some other application stamped this file.
  if (identity.application_id != 0 || identity.user_version != 0) {
    return EngineError::failed_precondition("shard " + shard + " has foreign identity application_id=" +
                                            hex_text(identity.application_id) +
                                            ", user_version=" + std::to_string(identity.user_version));
  }
  // A blank identity in a Ready layout means a stamp has been lost.
  if (layout.layout_state == ShardLayoutState::Ready) {
    return EngineError::data_corruption("ready shard " + shard + " is missing its Quorvel identity");
  }
  const SqliteBinding metadata_name(SqliteTextRef{kShardMetadataTableName});
  Result<bool> conflicting = exists_probe(connection, kConflictingObjectSql, {&metadata_name, 1});
  if (!conflicting.ok()) return shard_read_error(conflicting.error(), "failed to inspect shard metadata objects");
  // A blank file that already holds an object named like the metadata table cannot be stamped,
  // because the metadata create would collide.
  if (*conflicting) {
    return EngineError::failed_precondition("shard " + shard + " has a conflicting " +
                                            std::string(kShardMetadataTableName) + " object");
  }
  // In any state other than Creating or Ready, existing content is allowed, but the file must
  // already be in WAL.
  if (layout.layout_state != ShardLayoutState::Creating) {
    QV_RETURN_IF_ERROR(read_shard_journal_mode(connection, path));
    return ShardFileState::Adoptable;
  }
  // A Creating layout accepts only a database with no user objects; SQLite's internal "sqlite_"
  // objects are ignored.
  QV_ASSIGN_OR_RETURN(bool has_objects, shard_has_user_objects(connection));
  if (has_objects) {
    return EngineError::failed_precondition("new shard " + shown(path) + " is not an exact empty SQLite database");
  }
  return ShardFileState::New;
}

Status configure_ready_shard_connection(SqliteConnection& connection, const std::filesystem::path& path,
                                        std::uint16_t shard_index, std::uint64_t generation,
                                        const ShardLayout& layout) {
  QV_RETURN_IF_ERROR(enable_shard_cell_size_check(connection));
  // The range checks come before any cast or verification, so the generation fits the signed
  // user_version compared by verify_ready_shard.
  if (shard_index >= kMaxShardCount) return shard_index_out_of_range_error(shard_index);
  if (generation > kMaxUserVersion) return manifest_error(ErrorKind::FailedPrecondition, kGenerationTooLarge);
  QV_RETURN_IF_ERROR(require_writable_shard(connection));
  QV_RETURN_IF_ERROR(verify_ready_shard(connection, path, shard_index, static_cast<std::int64_t>(generation),
                                        layout.layout_id, layout.shard_application_id));
  return set_shard_durability_pragmas(connection);
}

Result<SqliteConnection> open_ready_shard(const std::filesystem::path& path, std::uint16_t shard_index,
                                          std::uint64_t generation, const ShardLayout& layout) {
  QV_RETURN_IF_ERROR(require_shard_file(path));
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_shard_connection(path));
  QV_RETURN_IF_ERROR(configure_ready_shard_connection(connection, path, shard_index, generation, layout));
  return connection;
}

Status open_or_create_shard(const std::filesystem::path& shards_dir, std::uint16_t shard_count,
                            std::uint64_t generation, const ShardLayout& layout) {
  // The format is checked before any file-system access, so an unsupported layout touches nothing.
  QV_RETURN_IF_ERROR(
      check_shard_layout_format(shard_count, generation, layout.shard_application_id, layout.shard_metadata_version));
  // Only a Creating layout may find the directory missing; the scan then returns false.
  QV_ASSIGN_OR_RETURN(bool directory_exists,
                      scan_shard_directory(shards_dir, shard_count, layout.layout_state == ShardLayoutState::Creating));

  QV_ASSIGN_OR_RETURN(std::vector<ShardFileRecord> plan,
                      plan_shard_files(shards_dir, shard_count, directory_exists, generation, layout));

  const bool any_absent = std::ranges::any_of(plan, [](const ShardFileRecord& r) {
    return r.state == ShardFileState::Absent;
  });
  // The directory is created only when a file is absent; a fully present set never reaches mkdir.
  if (any_absent) QV_RETURN_IF_ERROR(create_shard_directory(shards_dir, shard_count));

  for (const ShardFileRecord& record : plan) {
    // Files already Ready at plan time are skipped; stamp_shard_file re-checks the rest itself, so
    // concurrent stamping is tolerated.
    if (record.state == ShardFileState::Ready) continue;
    QV_RETURN_IF_ERROR(stamp_shard_file(record, generation, layout));
  }

  // The final scan and the reopening verify the set as it now stands, including files created in
  // this call. Each verified connection is dropped at once.
  QV_RETURN_IF_ERROR(scan_shard_directory(shards_dir, shard_count, false));
  for (std::uint16_t j = 0; j < shard_count; ++j) {
    QV_RETURN_IF_ERROR(open_ready_shard(shard_file_path(shards_dir, j), j, generation, layout));
  }
  return ok_status();
}

}  // namespace quorvel
