/*
 * Maps SQLite failures to ErrorKinds and wraps them as EngineErrors. Result codes go through
 * kPrimaryKinds, indexed by the low byte of the code, with one column for user SQL and one for
 * engine SQL. Constraint failures of user SQL are refined by their extended code through
 * kConstraintKinds. sqlite_error_kind chooses between these tables and a fixed kind for each
 * access condition, classify_sqlite_error attaches the access record as the source, and
 * sqlite_access_error recovers that record later. metadata_read_error reuses both steps and turns
 * every non-environmental failure of a metadata read into DataCorruption.
 */
#include "sqlite/sqlite_error_classification.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>

namespace quorvel {

namespace {

using K = ErrorKind;

// One row of kPrimaryKinds: the kind used when the failing SQL came from the user, and the kind
// used when the engine issued it.
struct PrimaryKinds {
  ErrorKind user;
  ErrorKind engine;
};

// Indexed by primary result code 0..26; codes outside the table are InvalidQuery/Internal.
constexpr std::array<PrimaryKinds, 27> kPrimaryKinds = {{
    {K::InvalidQuery, K::Internal},              // 0 (never a failure)
    {K::InvalidQuery, K::Internal},              // SQLITE_ERROR
    {K::Internal, K::Internal},                  // SQLITE_INTERNAL
    {K::PermissionDenied, K::PermissionDenied},  // SQLITE_PERM
    {K::Cancelled, K::Cancelled},                // SQLITE_ABORT
    {K::Busy, K::Busy},                          // SQLITE_BUSY
    {K::Busy, K::Busy},                          // SQLITE_LOCKED
    {K::OutOfMemory, K::OutOfMemory},            // SQLITE_NOMEM
    {K::ReadOnly, K::ReadOnly},                  // SQLITE_READONLY
    {K::Cancelled, K::Cancelled},                // SQLITE_INTERRUPT
    {K::StorageUnavailable, K::StorageUnavailable},  // SQLITE_IOERR
    {K::DataCorruption, K::DataCorruption},      // SQLITE_CORRUPT
    {K::Internal, K::Internal},                  // SQLITE_NOTFOUND
    {K::StorageFull, K::StorageFull},            // SQLITE_FULL
    {K::StorageUnavailable, K::StorageUnavailable},  // SQLITE_CANTOPEN
    {K::StorageUnavailable, K::StorageUnavailable},  // SQLITE_PROTOCOL
    {K::InvalidQuery, K::Internal},              // SQLITE_EMPTY
    {K::Busy, K::Busy},                          // SQLITE_SCHEMA
    {K::LimitExceeded, K::LimitExceeded},        // SQLITE_TOOBIG
    {K::ConstraintViolation, K::Internal},       // SQLITE_CONSTRAINT (user: by extended code)
    {K::TypeMismatch, K::DataCorruption},        // SQLITE_MISMATCH
    {K::Internal, K::Internal},                  // SQLITE_MISUSE
    {K::Unsupported, K::Unsupported},            // SQLITE_NOLFS
    {K::PermissionDenied, K::PermissionDenied},  // SQLITE_AUTH
    {K::InvalidQuery, K::Internal},              // SQLITE_FORMAT
    {K::InvalidArgument, K::Internal},           // SQLITE_RANGE
    {K::DataCorruption, K::DataCorruption},      // SQLITE_NOTADB
}};

// SQLITE_CONSTRAINT_CHECK (19 | 1 << 8) .. SQLITE_CONSTRAINT_DATATYPE (19 | 12 << 8).
constexpr std::array<ErrorKind, 12> kConstraintKinds = {
    K::CheckViolation,       K::ConstraintViolation, K::ForeignKeyViolation, K::ConstraintViolation,
    K::NotNullViolation,     K::UniqueViolation,     K::ConstraintViolation, K::UniqueViolation,
    K::ConstraintViolation,  K::UniqueViolation,     K::ConstraintViolation, K::TypeMismatch,
};

ErrorKind constraint_kind(int extended_code) noexcept {
  // Maps 19 + 256 * n (n = 1..12) to n - 1; a bare 19 or an unknown n lands at 12 or above.
  const std::uint32_t offset = static_cast<std::uint32_t>(extended_code) - SQLITE_CONSTRAINT_CHECK;
  // Rotating instead of shifting moves any set low bits of the offset into the top byte, so only
  // multiples of 256 give a small index. Example: 19 | 8 << 8 = 2067 gives offset 1792 and index
  // 7, UniqueViolation. A bare 19 wraps to 0xFFFFFF00, whose index 0x00FFFFFF is past the table,
  // so it stays ConstraintViolation.
  const std::uint32_t index = (offset >> 8) | (offset << 24);
  return index < kConstraintKinds.size() ? kConstraintKinds[index] : K::ConstraintViolation;
}

ErrorKind result_code_kind(int extended_code, bool engine_issued) noexcept {
  // The low byte is the primary code, so an extended code such as 5 | 2 << 8 = 517 classifies the
  // same as 5, which is Busy.
  const int primary = extended_code & 0xff;
  // Only user SQL is refined by its extended constraint code. Engine SQL falls through to the
  // table, whose engine column for SQLITE_CONSTRAINT is Internal.
  if (primary == SQLITE_CONSTRAINT && !engine_issued) return constraint_kind(extended_code);
  // Primary codes of 27 and above are outside the table and get the same pair as SQLITE_ERROR.
  if (primary >= static_cast<int>(kPrimaryKinds.size())) return engine_issued ? K::Internal : K::InvalidQuery;
  const PrimaryKinds& kinds = kPrimaryKinds[static_cast<std::size_t>(primary)];
  return engine_issued ? kinds.engine : kinds.user;
}

// These are failures caused by the environment (permissions, locks, interruption, space, memory,
// storage) rather than by the SQL or the stored data. metadata_read_error keeps only these kinds.
bool is_environmental(ErrorKind kind) noexcept {
  switch (kind) {
    case K::PermissionDenied:
    case K::ReadOnly:
    case K::Busy:
    case K::Cancelled:
    case K::StorageFull:
    case K::OutOfMemory:
    case K::StorageUnavailable:
      return true;
    default:
      return false;
  }
}

}  // namespace

ErrorKind sqlite_error_kind(const SqliteAccessError& error, bool engine_issued) noexcept {
  // Chooses the engine kind or the user kind for the conditions whose blame depends on who wrote
  // the SQL.
  auto pick = [engine_issued](ErrorKind user, ErrorKind engine) { return engine_issued ? engine : user; };
  switch (error.condition()) {
    case SqliteAccessCondition::ResultCode:
    case SqliteAccessCondition::InputError:
      return result_code_kind(error.code(), engine_issued);
    case SqliteAccessCondition::ConversionFailed:
    case SqliteAccessCondition::InvalidColumnType:
      return pick(K::TypeMismatch, K::DataCorruption);
    case SqliteAccessCondition::IntegerOutOfRange:
      return pick(K::NumericOutOfRange, K::DataCorruption);
    case SqliteAccessCondition::InvalidUtf8:
      return pick(K::InvalidTextEncoding, K::DataCorruption);
    case SqliteAccessCondition::NulInData:
    case SqliteAccessCondition::ExecuteReturnedRows:
    case SqliteAccessCondition::NotReadOnly:
    case SqliteAccessCondition::MultipleStatements:
      return pick(K::InvalidQuery, K::Internal);
    case SqliteAccessCondition::InvalidParameterName:
    case SqliteAccessCondition::BindConversionFailed:
    case SqliteAccessCondition::WrongParameterCount:
      return pick(K::InvalidArgument, K::Internal);
    case SqliteAccessCondition::InvalidPath:
      return K::FailedPrecondition;
    case SqliteAccessCondition::NoRows:
    case SqliteAccessCondition::MoreThanOneRow:
    case SqliteAccessCondition::InvalidColumnIndex:
    case SqliteAccessCondition::InvalidColumnName:
    case SqliteAccessCondition::ChangedRows:
    case SqliteAccessCondition::SingleThreaded:
      return K::Internal;
  }
  // Reached only for a condition value outside the enumerators, since every case above returns.
  return K::Internal;
}

EngineError classify_sqlite_error(SqliteAccessError error, bool engine_issued) {
  ErrorKind kind = sqlite_error_kind(error, engine_issued);
  // The diagnostic is taken before `error` is moved into the shared source.
  std::string diagnostic = error.display();
  return EngineError(kind, std::move(diagnostic), std::make_shared<const SqliteAccessError>(std::move(error)));
}

const SqliteAccessError* sqlite_access_error(const EngineError& error) noexcept {
  // Returns null when the error has no source or when its source is some other ErrorSource type.
  return dynamic_cast<const SqliteAccessError*>(error.source());
}

EngineError storage_io_error(std::string_view message, IoError error) {
  // Kind selection is left entirely to classify_io_error; note that its arguments come in the
  // opposite order.
  return classify_io_error(std::move(error), message);
}

EngineError storage_error_with_cause(ErrorKind kind, std::string_view message, EngineError cause) {
  return EngineError(kind, std::string(message), cause.as_source());
}

EngineError metadata_read_error(const EngineError& failure, std::string_view message) {
  ErrorKind kind = failure.kind();
  EngineError classified = failure;
  // An error without an access record keeps its own kind and source unchanged.
  if (const SqliteAccessError* access = sqlite_access_error(failure)) {
    kind = sqlite_error_kind(*access, true);
    // Example: a user-origin failure classified UniqueViolation is reread as engine-issued, where
    // SQLITE_CONSTRAINT maps to Internal. The cause is rebuilt as Internal with the same
    // diagnostic and source, and the outer error, not being environmental, becomes DataCorruption.
    if (kind != failure.kind()) classified = EngineError(kind, failure.diagnostic(), failure.shared_source());
  }
  if (!is_environmental(kind)) kind = K::DataCorruption;
  return storage_error_with_cause(kind, message, std::move(classified));
}

}  // namespace quorvel
