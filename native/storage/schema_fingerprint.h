// Application-schema fingerprint: the 32-byte BLAKE3 digest of a shard's own schema rows
// (SQLite's objects and the canonical shard metadata table left out) at a schema generation.
// Runs on the caller's connection and thread, begins no transaction and writes nothing.
#pragma once

#include <cstdint>

#include "common/blake3.h"
#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

using ApplicationSchemaFingerprint = Digest;

inline constexpr char kFingerprintMismatch[] = "shard application schema does not match its trusted fingerprint";

// Also keeps the reserved namespace closed: a reserved name in the schema is DataCorruption.
Result<ApplicationSchemaFingerprint> compute_shard_application_schema_fingerprint(SqliteConnection& connection,
                                                                                   std::uint64_t generation);

// DataCorruption kFingerprintMismatch on a difference.
Status check_trusted_fingerprint(SqliteConnection& connection, std::uint64_t generation,
                                 const ApplicationSchemaFingerprint& trusted);

}  // namespace quorvel
