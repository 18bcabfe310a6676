/*
 * Maps an ErrorKind to its name through a table indexed by the enum's numeric code, so the table
 * order must match the enum's declaration order.
 */
#include "common/error_kind.h"

#include <array>

namespace quorvel {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  static constexpr std::array<std::string_view, kErrorKindCount> names = {
      "InvalidArgument",   "NumericOutOfRange", "InvalidTextEncoding", "InvalidQuery",
      "Unsupported",       "FailedPrecondition", "TypeMismatch",       "ConstraintViolation",
      "UniqueViolation",   "NotNullViolation",  "ForeignKeyViolation", "CheckViolation",
      "PermissionDenied",  "ReadOnly",          "Busy",                "Cancelled",
      "DeadlineExceeded",  "LimitExceeded",     "ShuttingDown",        "StorageFull",
      "OutOfMemory",       "StorageUnavailable", "DataCorruption",     "Internal",
  };
  auto index = static_cast<std::size_t>(kind);
  // A code outside 0 to 23, which a cast can produce, falls back to "Internal" instead of reading
  // past the table.
  return index < names.size() ? names[index] : std::string_view("Internal");
}

}  // namespace quorvel
