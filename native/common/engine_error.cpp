/*
 * Builds EngineError values and their debug text, and maps I/O failures to error kinds. An IoError
 * is classified by its OS error number when that number is non-zero, otherwise by its category. It
 * is then attached as an IoErrorSource, whose display appends the OS number. as_source wraps a
 * copy of an EngineError so that one error can become the cause of another. debug_quote escapes
 * the text inside the debug strings.
 */
#include "common/engine_error.h"

#include <cstring>

namespace quorvel {

namespace {

class EngineErrorSource final : public ErrorSource {
 public:
  explicit EngineErrorSource(EngineError error) : error_(std::move(error)) {}
  // display shows only the diagnostic, while debug nests the whole error, source chain included.
  std::string display() const override { return error_.diagnostic(); }
  std::string debug() const override { return error_.debug(); }

 private:
  EngineError error_;
};

class IoErrorSource final : public ErrorSource {
 public:
  explicit IoErrorSource(IoError error) : error_(std::move(error)) {}
  std::string display() const override {
    // Zero means no OS error: message "x" with os_error 2 displays as "x (os error 2)", and with 0
    // as just "x".
    if (error_.os_error != 0) {
      return error_.message + " (os error " + std::to_string(error_.os_error) + ")";
    }
    return error_.message;
  }
  std::string debug() const override {
    return "IoError { os_error: " + std::to_string(error_.os_error) +
           ", message: " + debug_quote(error_.message) + " }";
  }

 private:
  IoError error_;
};

}  // namespace

std::string EngineError::debug() const {
  std::string out = "EngineError { kind: ";
  out += error_kind_name(kind_);
  out += ", diagnostic: ";
  out += debug_quote(diagnostic_);
  out += ", source: ";
  // A present source renders as Some(...) around its own debug text; otherwise the text is None.
  if (source_) {
    out += "Some(" + source_->debug() + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::shared_ptr<const ErrorSource> EngineError::as_source() const {
  return std::make_shared<EngineErrorSource>(*this);
}

EngineError engine_error(ErrorKind kind, std::string_view message) {
  return EngineError(kind, std::string(message));
}

EngineError task_failure_error(ErrorKind kind, std::string_view message,
                               std::shared_ptr<const ErrorSource> join_failure) {
  return EngineError(kind, std::string(message), std::move(join_failure));
}

ErrorKind io_error_kind(const IoError& io_error) noexcept {
  // A non-zero OS number takes precedence over the category; any unlisted number becomes
  // StorageUnavailable.
  if (io_error.os_error != 0) {
    switch (io_error.os_error) {
      case 1:
      case 13:
        return ErrorKind::PermissionDenied;
      case 12:
        return ErrorKind::OutOfMemory;
      case 17:
      case 20:
      case 21:
      case 22:
        return ErrorKind::FailedPrecondition;
      case 27:
        return ErrorKind::LimitExceeded;
      case 28:
      case 122:
        return ErrorKind::StorageFull;
      case 30:
        return ErrorKind::ReadOnly;
      case 38:
        return ErrorKind::Unsupported;
      default:
        return ErrorKind::StorageUnavailable;
    }
  }
  // Reached only when os_error is zero.
  switch (io_error.category) {
    case IoErrorCategory::PermissionDenied:
      return ErrorKind::PermissionDenied;
    case IoErrorCategory::OutOfMemory:
      return ErrorKind::OutOfMemory;
    case IoErrorCategory::AlreadyExists:
    case IoErrorCategory::NotADirectory:
    case IoErrorCategory::IsADirectory:
    case IoErrorCategory::InvalidInput:
    case IoErrorCategory::InvalidData:
      return ErrorKind::FailedPrecondition;
    case IoErrorCategory::FileTooLarge:
      return ErrorKind::LimitExceeded;
    case IoErrorCategory::StorageFull:
    case IoErrorCategory::QuotaExceeded:
      return ErrorKind::StorageFull;
    case IoErrorCategory::ReadOnlyFilesystem:
      return ErrorKind::ReadOnly;
    case IoErrorCategory::Unsupported:
      return ErrorKind::Unsupported;
    case IoErrorCategory::Other:
      return ErrorKind::StorageUnavailable;
  }
  // Covers a category value outside the enumerators.
  return ErrorKind::StorageUnavailable;
}

EngineError classify_io_error(IoError io_error, std::string_view message) {
  ErrorKind kind = io_error_kind(io_error);
  return EngineError(kind, std::string(message), std::make_shared<IoErrorSource>(std::move(io_error)));
}

IoError io_error_from_errno(int os_error) {
  // The category is always Other, so the kind rests on the OS number alone; with errno 0 the kind
  // falls back to StorageUnavailable.
  return IoError{os_error, IoErrorCategory::Other, std::strerror(os_error)};
}

std::string debug_quote(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex_digits[c >> 4]);
          out.push_back(hex_digits[c & 0xf]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvel
