/*
 * Hashes a shard's application schema into a BLAKE3 fingerprint and compares it with a trusted
 * one. The stream is a domain tag, the stream version and the generation, then one framed record
 * per schema row in a fixed binary order, then a terminator. SQLite's own objects and the
 * canonical shard metadata row are skipped. Any other row with a reserved name fails as
 * DataCorruption. check_trusted_fingerprint recomputes the digest and reports a mismatch the same
 * way.
 */
#include "storage/schema_fingerprint.h"

#include <array>
#include <string>
#include <string_view>

#include "common/ascii_case.h"
#include "common/domains.h"
#include "manifest/errors.h"
#include "manifest/format/normalized_schema_sql.h"
#include "sqlite/sqlite_error_classification.h"
#include "storage/authorizer.h"
#include "storage/shard_files.h"
#include "storage/shard_metadata.h"

namespace quorvel {

namespace {

// Binary collation on all four columns fixes the row order, so the same schema always feeds the
// hasher in the same sequence.
constexpr std::string_view kSchemaRowsSql =
    "SELECT type, name, tbl_name, sql\n"
    "             FROM main.sqlite_schema\n"
    "             ORDER BY\n"
    "                 type COLLATE BINARY,\n"
    "                 name COLLATE BINARY,\n"
    "                 tbl_name COLLATE BINARY,\n"
    "                 sql COLLATE BINARY";
constexpr std::uint32_t kStreamVersion = 1;
// Generations above this bound are refused with FailedPrecondition before any row is read.
constexpr std::uint64_t kMaxGeneration = 0x7fffffff;
constexpr char kInspectFailure[] = "failed to inspect shard application schema";
constexpr char kReadFailure[] = "failed to read shard application schema";

// Writes the integer least significant byte first, whatever the host's byte order; a uint16_t
// 0x0102 feeds 0x02 then 0x01.
template <typename Int>
void absorb_le(Blake3Hasher& hasher, Int value) {
  std::array<std::uint8_t, sizeof(Int)> bytes;
  for (std::size_t i = 0; i < sizeof(Int); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void absorb_byte(Blake3Hasher& hasher, std::uint8_t byte) { hasher.update(std::span<const std::uint8_t>(&byte, 1)); }

// The eight-byte length prefix keeps field boundaries unambiguous, so the pair "ab","c" and the
// pair "a","bc" hash differently.
void absorb_text(Blake3Hasher& hasher, std::string_view text) {
  absorb_le<std::uint64_t>(hasher, text.size());
  hasher.update(text);
}

// The shard metadata table's own row, in its canonical definition (layout aside).
bool is_canonical_metadata_row(std::string_view type, std::string_view name, std::string_view tbl_name,
                               const std::optional<std::string>& sql) {
  // Type, name and table name must all match before any SQL is normalized; an absent or oversized
  // SQL text is never canonical.
  if (type != "table" || name != kShardMetadataTableName || tbl_name != kShardMetadataTableName) return false;
  if (!sql || sql->size() > kShardMetadataSqlLimit) return false;
  // Never destroyed: blocking threads may still validate connections while the process exits.
  static const std::string& canonical = *new std::string(normalize_schema_sql(kShardMetadataCreateSql));
  return normalize_schema_sql(*sql) == canonical;
}

}  // namespace

Result<ApplicationSchemaFingerprint> compute_shard_application_schema_fingerprint(SqliteConnection& connection,
                                                                                   std::uint64_t generation) {
  QV_RETURN_IF_ERROR(enable_shard_cell_size_check(connection));
  if (generation > kMaxGeneration) {
    return manifest_error(ErrorKind::FailedPrecondition, kGenerationTooLarge);
  }
  Result<SqliteStatement> prepared = connection.prepare(kSchemaRowsSql);
  if (!prepared.ok()) return shard_read_error(prepared.error(), kInspectFailure);
  SqliteStatement& statement = *prepared;
  if (Status no_parameters = statement.require_no_parameters(); !no_parameters.ok()) {
    return shard_read_error(no_parameters.error(), kInspectFailure);
  }

  Blake3Hasher hasher;
  hasher.update_domain(domains::kShardApplicationSchemaV1);
  absorb_le<std::uint32_t>(hasher, kStreamVersion);
  // Including the generation makes an identical schema fingerprint differently at another
  // generation.
  absorb_le<std::uint64_t>(hasher, generation);
  while (true) {
    Result<bool> stepped = statement.step();
    if (!stepped.ok()) return shard_read_error(stepped.error(), kReadFailure);
    if (!*stepped) break;
    Result<std::string> type = statement.read_text(0);
    if (!type.ok()) return shard_read_error(type.error(), kReadFailure);
    Result<std::string> name = statement.read_text(1);
    if (!name.ok()) return shard_read_error(name.error(), kReadFailure);
    Result<std::string> tbl_name = statement.read_text(2);
    if (!tbl_name.ok()) return shard_read_error(tbl_name.error(), kReadFailure);
    Result<std::optional<std::string>> sql = statement.read_optional_text(3);
    if (!sql.ok()) return shard_read_error(sql.error(), kReadFailure);

    // The prefix test ignores ASCII case, so SQLITE_ objects are skipped too, before the
    // reserved-name check sees them.
    if (starts_with_ascii_nocase(*name, "sqlite_")) continue;
    if (is_canonical_metadata_row(*type, *name, *tbl_name, *sql)) continue;
    if (is_reserved_name(*name) || is_reserved_name(*tbl_name)) {
      return EngineError::data_corruption("shard application schema contains an unexpected reserved object");
    }
    // Each kept row opens with 0x01 and the stream closes with 0x00, so the end of the row list
    // cannot be mistaken for another row.
    absorb_byte(hasher, 0x01);
    absorb_text(hasher, *type);
    absorb_text(hasher, *name);
    absorb_text(hasher, *tbl_name);
    // The presence byte separates a row whose sql is NULL from one whose sql is an empty string.
    if (*sql) {
      absorb_byte(hasher, 0x01);
      absorb_text(hasher, **sql);
    } else {
      absorb_byte(hasher, 0x00);
    }
  }
  absorb_byte(hasher, 0x00);
  return hasher.finalize();
}

Status check_trusted_fingerprint(SqliteConnection& connection, std::uint64_t generation,
                                 const ApplicationSchemaFingerprint& trusted) {
  QV_ASSIGN_OR_RETURN(ApplicationSchemaFingerprint computed,
                      compute_shard_application_schema_fingerprint(connection, generation));
  if (computed != trusted) {
    return EngineError::data_corruption(kFingerprintMismatch);
  }
  return ok_status();
}

}  // namespace quorvel
