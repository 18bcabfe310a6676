// EngineError: the one error value of the engine (kind, diagnostic, optional source).
// Plain data: built on one thread, moved or copied to another, never mutated after
// construction. The source is immutable and shared, so copies are cheap and safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error_kind.h"

namespace quorvel {

// Anything that can stand as the cause of an EngineError.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

// An operating-system I/O failure: errno when there is one, else a category.
enum class IoErrorCategory : std::uint8_t {
  Other,
  PermissionDenied,
  OutOfMemory,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  InvalidData,
  FileTooLarge,
  StorageFull,
  QuotaExceeded,
  ReadOnlyFilesystem,
  Unsupported,
};

struct IoError {
  int os_error = 0;  // 0: no operating-system number
  IoErrorCategory category = IoErrorCategory::Other;
  std::string message;
};

class EngineError {
 public:
  EngineError(ErrorKind kind, std::string diagnostic,
              std::shared_ptr<const ErrorSource> source = nullptr)
      : kind_(kind), diagnostic_(std::move(diagnostic)), source_(std::move(source)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& diagnostic() const noexcept { return diagnostic_; }
  // The direct cause, or null. Walk the chain one link at a time.
  const ErrorSource* source() const noexcept { return source_.get(); }
  const std::shared_ptr<const ErrorSource>& shared_source() const noexcept { return source_; }

  // Display form: the diagnostic and nothing else.
  const std::string& display() const noexcept { return diagnostic_; }
  // EngineError { kind: K, diagnostic: "...", source: None | Some(...) }
  std::string debug() const;

  // An EngineError as the source of another one.
  std::shared_ptr<const ErrorSource> as_source() const;

  static EngineError invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }
  static EngineError numeric_out_of_range(std::string m) { return {ErrorKind::NumericOutOfRange, std::move(m)}; }
  static EngineError invalid_text_encoding(std::string m) { return {ErrorKind::InvalidTextEncoding, std::move(m)}; }
  static EngineError invalid_query(std::string m) { return {ErrorKind::InvalidQuery, std::move(m)}; }
  static EngineError unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }
  static EngineError failed_precondition(std::string m) { return {ErrorKind::FailedPrecondition, std::move(m)}; }
  static EngineError type_mismatch(std::string m) { return {ErrorKind::TypeMismatch, std::move(m)}; }
  static EngineError permission_denied(std::string m) { return {ErrorKind::PermissionDenied, std::move(m)}; }
  static EngineError busy(std::string m) { return {ErrorKind::Busy, std::move(m)}; }
  static EngineError cancelled(std::string m) { return {ErrorKind::Cancelled, std::move(m)}; }
  static EngineError deadline_exceeded(std::string m) { return {ErrorKind::DeadlineExceeded, std::move(m)}; }
  static EngineError limit_exceeded(std::string m) { return {ErrorKind::LimitExceeded, std::move(m)}; }
  static EngineError shutting_down(std::string m) { return {ErrorKind::ShuttingDown, std::move(m)}; }
  static EngineError storage_unavailable(std::string m) { return {ErrorKind::StorageUnavailable, std::move(m)}; }
  static EngineError data_corruption(std::string m) { return {ErrorKind::DataCorruption, std::move(m)}; }
  static EngineError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }

 private:
  ErrorKind kind_;
  std::string diagnostic_;
  std::shared_ptr<const ErrorSource> source_;
};

// Constructors named by the engine's error record.
EngineError engine_error(ErrorKind kind, std::string_view message);
EngineError task_failure_error(ErrorKind kind, std::string_view message,
                               std::shared_ptr<const ErrorSource> join_failure);
EngineError classify_io_error(IoError io_error, std::string_view message);
// The kind an I/O error maps to (errno first, category when there is none).
ErrorKind io_error_kind(const IoError& io_error) noexcept;
// An IoError for the current errno value with a description.
IoError io_error_from_errno(int os_error);

// Debug text of a string: quoted, with quotes, backslashes and controls escaped.
std::string debug_quote(std::string_view text);

}  // namespace quorvel
