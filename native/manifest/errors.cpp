/*
 * Builds the shared manifest errors and decodes the stored state codes. Range and parse failures
 * carry a small ErrorSource subclass whose display and debug text describe the underlying
 * conversion. The check helpers return ok_status when their input passes, or a DataCorruption or
 * FailedPrecondition error with the offending numbers in its message. The two state decoders
 * compare the stored integer against each enumerator's stored_code and do no arithmetic. Nothing
 * here keeps state between calls.
 */
#include "manifest/errors.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>

namespace quorvel {

namespace {

// A source with fixed text and no fields; manifest_error attaches a fresh one to each error it
// builds.
class IntegerConversionFailure final : public ErrorSource {
 public:
  std::string display() const override { return "out of range integral type conversion attempted"; }
  std::string debug() const override { return "IntegerConversionError"; }
};

class IntegerParseFailure final : public ErrorSource {
 public:
  explicit IntegerParseFailure(IntegerParseError error) : error_(error) {}
  // The return after the switch covers a value that names no enumerator, which the uint8_t-based
  // enum class can hold through a cast.
  std::string display() const override {
    switch (error_) {
      case IntegerParseError::Empty: return "cannot parse integer from empty string";
      case IntegerParseError::InvalidDigit: return "invalid digit found in string";
      case IntegerParseError::PosOverflow: return "number too large to fit in target type";
      case IntegerParseError::NegOverflow: return "number too small to fit in target type";
      case IntegerParseError::Zero: return "number would be zero for non-zero type";
    }
    return "invalid digit found in string";
  }
  // For example, PosOverflow gives "IntegerParseError { kind: PosOverflow }".
  std::string debug() const override { return "IntegerParseError { kind: " + kind_name() + " }"; }

 private:
  std::string kind_name() const {
    switch (error_) {
      case IntegerParseError::Empty: return "Empty";
      case IntegerParseError::InvalidDigit: return "InvalidDigit";
      case IntegerParseError::PosOverflow: return "PosOverflow";
      case IntegerParseError::NegOverflow: return "NegOverflow";
      case IntegerParseError::Zero: return "Zero";
    }
    return "InvalidDigit";
  }
  IntegerParseError error_;
};

}  // namespace

// message is copied into an owned string, so the caller's view need not outlive the error.
EngineError manifest_error(ErrorKind kind, std::string_view message) {
  return EngineError(kind, std::string(message), std::make_shared<IntegerConversionFailure>());
}

EngineError legacy_metadata_error(ErrorKind kind, std::string_view message, IntegerParseError parse) {
  return EngineError(kind, std::string(message), std::make_shared<IntegerParseFailure>(parse));
}

// The bounds are inclusive: 2 and 64 pass, while 1 and 65 fail. A count of 0 gives "manifest shard
// count 0 is outside the supported range".
Status shard_count_error(std::int64_t count) {
  if (count >= 2 && count <= 64) return ok_status();
  return EngineError::data_corruption("manifest shard count " + std::to_string(count) +
                                      " is outside the supported range");
}

// For example, stored 4 and requested 8 give "database was created with 4 shards, but 8 were
// requested".
Status shard_count_mismatch_error(std::int64_t stored, std::int64_t requested) {
  if (stored == requested) return ok_status();
  return EngineError::failed_precondition("database was created with " + std::to_string(stored) +
                                          " shards, but " + std::to_string(requested) +
                                          " were requested");
}

Result<Digest> digest_length_error(std::span<const std::uint8_t> bytes, std::string_view name) {
  Digest digest{};
  // The length is checked before the copy, so std::copy never writes past the digest. With 31
  // bytes and the name "manifest semantic checksum", the message is "manifest semantic checksum is
  // not exactly 32 bytes".
  if (bytes.size() != digest.size()) {
    return EngineError::data_corruption(std::string(name) + " is not exactly 32 bytes");
  }
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

EngineError inconsistent_integrity_state_error() {
  return EngineError::data_corruption(
      "manifest integrity state is inconsistent with durable database metadata");
}

EngineError unsupported_shard_key_type_error(std::string_view table, std::int64_t code) {
  return EngineError::data_corruption(std::string(table) + " has unsupported shard-key type code " +
                                      std::to_string(code));
}

EngineError unsupported_layout_state_error(std::int64_t stored) {
  return EngineError::data_corruption("manifest has unsupported shard-layout state " +
                                      std::to_string(stored));
}

Result<ShardLayoutState> decode_shard_layout_state(std::int64_t stored) {
  // Each candidate's stored_code is compared in turn. A value matching none, including 0 or a
  // negative, falls through; for example, 4 gives "manifest has unsupported shard-layout state 4".
  for (ShardLayoutState state : {ShardLayoutState::Creating, ShardLayoutState::Adopting, ShardLayoutState::Ready}) {
    if (stored_code(state) == stored) return state;
  }
  return unsupported_layout_state_error(stored);
}

EngineError unsupported_integrity_state_error() {
  return EngineError::data_corruption("manifest contains an unsupported database integrity state");
}

Result<DatabaseIntegrityState> decode_database_integrity_state(std::int64_t stored) {
  // The same search over the four integrity states. Unlike the layout error, this error's message
  // does not include the stored value.
  for (DatabaseIntegrityState state : {DatabaseIntegrityState::Unverified, DatabaseIntegrityState::Ready,
                                       DatabaseIntegrityState::Migrating, DatabaseIntegrityState::Degraded}) {
    if (stored_code(state) == stored) return state;
  }
  return unsupported_integrity_state_error();
}

}  // namespace quorvel
