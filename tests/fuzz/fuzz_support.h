// What the fuzz targets share: their failure trap, set-up steps that must succeed, the options
// of an engine open, a private temporary directory, and snapshots that show whether anything
// outside a root changed.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.h"
#include "control/engine_config.h"

namespace quorvel::fuzz {

namespace fs = std::filesystem;

// A finding: the fuzzer keeps the input.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// A set-up step; its failure is the target's own fault, not a finding.
template <typename T>
T setup_must(Result<T> result, const char* step) {
  if (!result.ok()) {
    std::fprintf(stderr, "fuzz set-up: %s failed: %s\n", step, result.error().debug().c_str());
    std::abort();
  }
  return std::move(result).value();
}

inline void setup_must(Status status, const char* step) {
  if (!status.ok()) {
    std::fprintf(stderr, "fuzz set-up: %s failed: %s\n", step, status.error().debug().c_str());
    std::abort();
  }
}

// An open of `root` with `shard_count` shards, one pooled connection and a queue of one a shard.
inline OpenOptions open_options(const fs::path& root, std::uint16_t shard_count) {
  return OpenOptions{root.string(), setup_must(engine_config_new(1, 1), "engine config"), shard_count};
}

// Path, size and modification time of every file under a directory, to see that nothing changed.
using Snapshot = std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>>;

inline Snapshot snapshot(const fs::path& directory) {
  Snapshot files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    files[entry.path()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return files;
}

inline std::vector<fs::path> entries_of(const fs::path& directory) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
  return entries;
}

// A new directory under the temporary directory, removed with everything in it at exit.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace quorvel::fuzz
