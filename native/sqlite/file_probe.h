// File-system probes of the storage layer: what stands at a path (never following a final
// symbolic link), its canonical form, and the failure as an IoError for storage_io_error.
// A path holding a NUL byte is refused before any system call (InvalidInput, which
// storage_io_error maps to FailedPrecondition), never truncated. Stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "common/engine_error.h"

namespace quorvel {

enum class PathKind : std::uint8_t { Missing, RegularFile, Directory, SymbolicLink, Other };

// The result of reading a path's own metadata. `failure` is set when the read failed;
// kind is then Missing for "not found" (the failure is its source) and Other otherwise.
struct LinkStatus {
  PathKind kind = PathKind::Other;
  std::optional<IoError> failure;

  bool missing() const noexcept { return kind == PathKind::Missing; }
  // A failure other than "not found".
  bool failed() const noexcept { return failure.has_value() && kind != PathKind::Missing; }
};

LinkStatus read_link_status(const std::filesystem::path& path);

// realpath(3): symbolic links and relative parts resolved; the path must exist.
std::variant<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path);

// The NUL refusal as an IoError, for callers that check before another system call.
bool has_nul_byte(const std::filesystem::path& path) noexcept;
IoError nul_path_error();

}  // namespace quorvel
