/*
 * Inspects paths with lstat and realpath, refusing any path that holds a NUL byte up front because
 * c_str() would cut it short at the NUL.
 */
#include "sqlite/file_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quorvel {

bool has_nul_byte(const std::filesystem::path& path) noexcept {
  return path.native().find('\0') != std::filesystem::path::string_type::npos;
}

IoError nul_path_error() {
  return IoError{0, IoErrorCategory::InvalidInput, "file name contained an unexpected NUL byte"};
}

LinkStatus read_link_status(const std::filesystem::path& path) {
  if (has_nul_byte(path)) return LinkStatus{PathKind::Other, nul_path_error()};
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    // Only ENOENT counts as Missing; any other errno gives Other, and the errno becomes the
    // failure.
    return LinkStatus{error == ENOENT ? PathKind::Missing : PathKind::Other, io_error_from_errno(error)};
  }
  if (S_ISREG(info.st_mode)) return LinkStatus{PathKind::RegularFile, std::nullopt};
  if (S_ISDIR(info.st_mode)) return LinkStatus{PathKind::Directory, std::nullopt};
  // lstat does not follow a final link, so a symbolic link is reported as a link rather than as
  // its target.
  if (S_ISLNK(info.st_mode)) return LinkStatus{PathKind::SymbolicLink, std::nullopt};
  return LinkStatus{PathKind::Other, std::nullopt};
}

std::variant<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
  if (has_nul_byte(path)) return nul_path_error();
  // realpath with a null buffer allocates the result, which the unique_ptr frees with std::free on
  // every return.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return io_error_from_errno(errno);
  return std::filesystem::path(resolved.get());
}

}  // namespace quorvel
