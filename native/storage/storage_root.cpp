/*
 * Holds the storage-layer steps of opening a root: a range check on the shard count, a test of
 * whether the shards directory has any entry, and a timed retry loop for taking the schema gate
 * exclusively. The directory test reads the path's status without following a link. It then walks
 * entries with opendir/readdir and stops at the first one other than "." and "..".
 */
#include "storage/storage_root.h"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/lossy_text.h"
#include "control/engine_config.h"
#include "sqlite/file_probe.h"
#include "sqlite/sqlite_error_classification.h"
#include "storage/schema_gate.h"
#include "storage/shard_files.h"

namespace quorvel {

namespace {

// With the 1 ms interval the loop makes at most roughly 5000 attempts, fewer if sleeps run long,
// before returning the last Busy.
constexpr auto kGateRetryBudget = std::chrono::seconds(5);
constexpr auto kGateRetryInterval = std::chrono::milliseconds(1);

}  // namespace

Status check_shard_count(std::uint16_t shard_count) {
  if (shard_count >= 2 && shard_count <= 64) return ok_status();
  return EngineError::invalid_argument(kShardCountOutOfRange);
}

Result<bool> enumerate_shard_paths(const std::filesystem::path& shards_dir) {
  const std::string shown = path_text(shards_dir);
  const LinkStatus status = read_link_status(shards_dir);
  if (status.missing()) return true;
  if (status.failed()) return storage_io_error("failed to inspect " + shown, *status.failure);
  if (status.kind != PathKind::Directory) {
    return shard_path_not_directory_error(shards_dir);
  }
  DIR* directory = ::opendir(shards_dir.c_str());
  if (directory == nullptr) return storage_io_error("failed to enumerate " + shown, io_error_from_errno(errno));
  // Only the first real entry matters; "." and ".." are not entries.
  const dirent* entry = nullptr;
  int read_error = 0;
  while (true) {
    // readdir returns null both at the end of the directory and on error; resetting errno
    // beforehand is the only way to tell the two apart.
    errno = 0;
    entry = ::readdir(directory);
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) break;
  }
  // entry is null only when no real entry was found, so a directory holding just "." and ".."
  // yields true; a read error also leaves it null but is reported first.
  const bool empty = entry == nullptr;
  ::closedir(directory);
  if (read_error != 0) return storage_io_error("failed to enumerate " + shown, io_error_from_errno(read_error));
  return empty;
}

Result<SchemaMigrationGuard> begin_migration_at_open(const std::shared_ptr<SchemaGate>& gate) {
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    Result<SchemaMigrationGuard> entered = enter_schema_migration(gate);
    if (entered.ok() || entered.error().kind() != ErrorKind::Busy) return entered;
    if (std::chrono::steady_clock::now() - started >= kGateRetryBudget) return entered;
    std::this_thread::sleep_for(kGateRetryInterval);
  }
}

}  // namespace quorvel
