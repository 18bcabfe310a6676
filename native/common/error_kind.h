// ErrorKind: the 24 categories of engine failure, codes 0 to 23.
// The code decides the Python exception class; the order is part of the API.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel {

enum class ErrorKind : std::uint8_t {
  InvalidArgument = 0,
  NumericOutOfRange = 1,
  InvalidTextEncoding = 2,
  InvalidQuery = 3,
  Unsupported = 4,
  FailedPrecondition = 5,
  TypeMismatch = 6,
  ConstraintViolation = 7,
  UniqueViolation = 8,
  NotNullViolation = 9,
  ForeignKeyViolation = 10,
  CheckViolation = 11,
  PermissionDenied = 12,
  ReadOnly = 13,
  Busy = 14,
  Cancelled = 15,
  DeadlineExceeded = 16,
  LimitExceeded = 17,
  ShuttingDown = 18,
  StorageFull = 19,
  OutOfMemory = 20,
  StorageUnavailable = 21,
  DataCorruption = 22,
  Internal = 23,
};

inline constexpr int kErrorKindCount = 24;

// The kind's name exactly as it is spelled above ("InvalidArgument" ...).
std::string_view error_kind_name(ErrorKind kind) noexcept;

}  // namespace quorvel
