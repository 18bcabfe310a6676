// Error constructors and messages shared by all manifest code: the manifest read-failure
// rule, range and parse failures with their sources, digest lengths, shard-count checks and
// the decoders of the stored integrity and layout states. Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/blake3.h"
#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_error_classification.h"

namespace quorvel {

// Messages reported from more than one manifest file.
inline constexpr char kOmittedLogicalCatalog[] = "current manifest validation omitted its logical catalog";
inline constexpr char kIntegrityRowNotSingleton[] =
    "manifest integrity metadata must contain exactly its singleton row";
inline constexpr char kManifestChecksumName[] = "manifest semantic checksum";
inline constexpr char kManifestChecksumMismatch[] =
    "manifest semantic checksum does not match its authoritative contents";
inline constexpr char kChecksumVersionNotPositive[] = "manifest checksum version must be positive";
inline constexpr char kTableIdNotPositive[] = "table IDs must be positive";
inline constexpr char kTableIdOutOfRange[] = "table ID is outside the supported numeric range";
inline constexpr char kDatabaseIdNotPositive[] = "logical database IDs must be positive";
inline constexpr char kDatabaseIdOutOfRange[] = "logical database ID is outside the supported numeric range";

// The manifest read-failure rule: the failure (an access-layer error) is classified as
// engine-issued; PermissionDenied, ReadOnly, Busy, Cancelled, StorageFull, OutOfMemory and
// StorageUnavailable stay, every other kind becomes DataCorruption; `message` is the
// diagnostic and the classified failure the source.
inline EngineError manifest_read_error(const EngineError& failure, std::string_view message) {
  return metadata_read_error(failure, message);
}

// A read result with its failure passed through the read-failure rule under `message`.
template <typename T>
Result<T> with_read_context(Result<T> result, std::string_view message) {
  if (result.ok()) return result;
  return manifest_read_error(result.error(), message);
}

// A stored number outside its supported numeric range: `kind` and `message`, with the failed
// integer conversion ("out of range integral type conversion attempted") as source.
EngineError manifest_error(ErrorKind kind, std::string_view message);

// Why a decimal integer text did not parse.
enum class IntegerParseError : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };

// `kind` and `message` with the parse failure as source.
EngineError legacy_metadata_error(ErrorKind kind, std::string_view message, IntegerParseError parse);

// DataCorruption "manifest shard count {} is outside the supported range" unless 2..64.
Status shard_count_error(std::int64_t count);
// FailedPrecondition "database was created with {} shards, but {} were requested" unless equal.
Status shard_count_mismatch_error(std::int64_t stored, std::int64_t requested);

// The 32 bytes, or DataCorruption "{name} is not exactly 32 bytes".
Result<Digest> digest_length_error(std::span<const std::uint8_t> bytes, std::string_view name);

// DataCorruption "manifest integrity state is inconsistent with durable database metadata".
EngineError inconsistent_integrity_state_error();

// DataCorruption "{table} has unsupported shard-key type code {code}"; `table` reads "table {id}".
EngineError unsupported_shard_key_type_error(std::string_view table, std::int64_t code);

// DataCorruption "manifest has unsupported shard-layout state {v}".
EngineError unsupported_layout_state_error(std::int64_t stored);
// Stored 1, 2, 3 to the layout state; anything else is the error above.
Result<ShardLayoutState> decode_shard_layout_state(std::int64_t stored);

// DataCorruption "manifest contains an unsupported database integrity state".
EngineError unsupported_integrity_state_error();
// Stored 1 to 4 to the in-memory state (stored minus 1); anything else is the error above.
Result<DatabaseIntegrityState> decode_database_integrity_state(std::int64_t stored);

}  // namespace quorvel
