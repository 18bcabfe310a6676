/*
 * Validates the generated-ID metadata of a manifest. read_allocation_owners picks the owner-table
 * form from user_version, checks each owner row, and hands the rules that span rows to
 * build_allocation_owner_map. read_generated_id_activation checks every activation row and
 * returns, in ascending order, the ids of the tables active under one policy. read_hilo_leases
 * pairs the lease rows one for one with such a list of hilo_v1 ids, confirms each against the
 * catalog's policies, and checks that its durable block is coherent. Every function returns a
 * DataCorruption, FailedPrecondition or Internal error instead of repairing rows.
 */
#include "manifest/readers/generated_id_readers.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "manifest/errors.h"
#include "manifest/format/file_identity.h"
#include "manifest/format/legacy_tables.h"
#include "manifest/format/normalized_schema_sql.h"
#include "manifest/format/structure.h"
#include "manifest/format/tables.h"
#include "manifest/readers/query.h"
#include "manifest/readers/rows.h"

namespace quorvel {
namespace {

// The owner query uses LIMIT 1025, one past this cap, so an over-full table shows up as 1025 rows
// and is rejected instead of being cut short without notice.
constexpr std::size_t kMaxOwnerRows = 1024;
// The activation and lease queries use LIMIT 4097 for the same reason: 4097 rows means the cap was
// exceeded.
constexpr std::size_t kMaxGeneratedIdRows = 4096;
// Every lease row must record exactly this block size, and a granted block may span at most this
// many sequences.
constexpr std::int64_t kHiloBlockSize = 4096;

// Both cases are DataCorruption. A negative id goes through manifest_error with the out-of-range
// message, and zero gets its own not-positive message.
Status check_positive_table_id(std::int64_t table_id) {
  if (table_id < 0) {
    return manifest_error(ErrorKind::DataCorruption, kTableIdOutOfRange);
  }
  if (table_id == 0) return EngineError::data_corruption(kTableIdNotPositive);
  return ok_status();
}

// The stored definition and the expected one are both passed through normalize_schema_sql before
// comparing. A missing index is reported as a SQLite no-rows access error under this context, not
// as a definition mismatch.
Status check_active_owner_index(SqliteConnection& connection) {
  constexpr std::string_view context = "failed to inspect active-owner index";
  Result<std::optional<std::string>> stored = run_single_row_query(
      connection,
      "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = 'quorvel_one_active_owner_per_shard'",
      {}, decode_text_column);
  if (!stored.ok()) return manifest_read_error(stored.error(), context);
  if (!stored->has_value()) {
    return manifest_read_error(classify_internal_sqlite_error(SqliteAccessError::no_rows()), context);
  }
  if (normalize_schema_sql(**stored) != normalize_schema_sql(kOneActiveOwnerPerShardIndexSql)) {
    return EngineError::data_corruption("allocation-owner active index has an incompatible definition");
  }
  return ok_status();
}

// A lease that was never granted: next_sequence 1, fence 0, no owner and no first sequence. The
// caller separately requires that the last sequence is also absent.
bool fresh_lease(const HiloLeaseRow& row) {
  return !row.last_first_sequence.has_value() && row.next_sequence == 1 && row.fence_token == 0 &&
         !row.last_owner_id.has_value();
}

// A granted block [first, last] must end just before next_sequence and span at most kHiloBlockSize
// values, with a non-zero fence and a 32-byte owner. For example, first 1, last 4096 and
// next_sequence 4097 pass; last 4097 would span 4097 values and fail.
bool coherent_granted_lease(const HiloLeaseRow& row) {
  if (row.fence_token == 0 || !row.last_owner_id.has_value() || row.last_owner_id->size() != 32 ||
      !row.last_first_sequence.has_value() || !row.last_last_sequence.has_value()) {
    return false;
  }
  const std::int64_t first = *row.last_first_sequence;
  const std::int64_t last = *row.last_last_sequence;
  return first > 0 && last >= first && last == row.next_sequence - 1 && last - first <= kHiloBlockSize - 1;
}

}  // namespace

Result<AllocationOwnerMap> read_allocation_owners(SqliteConnection& connection, std::uint16_t shard_count) {
  QV_ASSIGN_OR_RETURN(ManifestIdentity identity, read_manifest_identity(connection));
  // Version 9 and earlier have no owner_state column, so the query supplies a constant 1 for it
  // and the active-owner index check is skipped.
  const bool first_form = identity.user_version <= 9;
  QV_RETURN_IF_ERROR(check_manifest_table(connection, first_form ? kAllocationOwnersV9Table
                                                                 : kAllocationOwnersTable));
  if (!first_form) QV_RETURN_IF_ERROR(check_active_owner_index(connection));

  QV_ASSIGN_OR_RETURN(
      std::vector<AllocationOwnerRow> rows,
      read_manifest_rows(connection,
                         first_form ? "SELECT owner_slot, physical_shard_id, 1 AS owner_state FROM "
                                      "quorvel_allocation_owners ORDER BY owner_slot LIMIT 1025"
                                    : "SELECT owner_slot, physical_shard_id, owner_state FROM "
                                      "quorvel_allocation_owners ORDER BY owner_slot LIMIT 1025",
                         decode_allocation_owner_row, "failed to read allocation-owner metadata"));
  // Each shard needs at least one owner row. Rows beyond shard_count are historical owners, up to
  // kMaxOwnerRows in total.
  if (rows.size() < shard_count || rows.size() > kMaxOwnerRows) {
    return EngineError::data_corruption("allocation-owner metadata has an invalid number of historical owners");
  }
  std::vector<AllocationOwner> owners;
  owners.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AllocationOwnerRow& row = rows[i];
    if (row.owner_slot < 0 || row.owner_slot > kMaxAllocationOwnerSlot) {
      return EngineError::data_corruption("allocation-owner slot is outside the supported range");
    }
    if (row.physical_shard_id < 0 || row.physical_shard_id > std::numeric_limits<std::uint16_t>::max()) {
      return manifest_error(ErrorKind::DataCorruption, "allocation owner references an invalid physical shard");
    }
    // In the v9 form the mapping is fixed: the i-th row in slot order must have slot i and a
    // physical shard equal to its slot, for example slots 0, 1, 2 on shards 0, 1, 2.
    if (first_form && (row.owner_slot != static_cast<std::int64_t>(i) || row.physical_shard_id != row.owner_slot)) {
      return EngineError::data_corruption(
          "allocation-owner metadata does not match the immutable v9 owner mapping");
    }
    // Only states 1 and 2 are accepted. State 2 becomes the true flag of AllocationOwner.
    if (row.owner_state != 1 && row.owner_state != 2) {
      return EngineError::data_corruption("allocation-owner metadata has an unsupported lifecycle state");
    }
    owners.push_back(AllocationOwner{static_cast<std::uint16_t>(row.owner_slot),
                                     static_cast<std::uint16_t>(row.physical_shard_id), row.owner_state == 2});
  }
  // One active allocator per shard and monotonic succession are checked by
  // build_allocation_owner_map. Its error is kept as the cause of a DataCorruption error.
  Result<AllocationOwnerMap> map = build_allocation_owner_map(shard_count, std::move(owners));
  if (!map.ok()) {
    return storage_error_with_cause(
        ErrorKind::DataCorruption,
        "allocation-owner metadata does not define one active allocator with monotonic succession per shard",
        map.error());
  }
  return map;
}

Result<std::vector<std::int64_t>> read_generated_id_activation(SqliteConnection& connection,
                                                               GeneratedIdPolicy policy) {
  QV_ASSIGN_OR_RETURN(
      std::vector<GeneratedIdActivationRow> rows,
      read_manifest_rows(connection,
                         "SELECT table_id, policy, activation_state FROM quorvel_generated_ids "
                         "ORDER BY table_id LIMIT 4097",
                         decode_generated_id_activation_row, "failed to read generated-ID activation metadata"));
  if (rows.size() > kMaxGeneratedIdRows) {
    return EngineError::data_corruption("generated-ID activation metadata exceeds the table limit");
  }
  std::vector<std::int64_t> active;
  for (const GeneratedIdActivationRow& row : rows) {
    const std::string table = "table " + std::to_string(row.table_id);
    const bool known_policy = row.policy == 1 || row.policy == 2;
    // An inactive row with policy 0, 1 or 2 is skipped. An active row with a policy above 2 is a
    // FailedPrecondition. Every other mismatch is corruption, for example an active row with
    // policy 0, or an inactive row with policy 7.
    if (row.activation_state == 0 && (row.policy == 0 || known_policy)) continue;
    if (row.activation_state == 1 && row.policy > 2) {
      return EngineError::failed_precondition(table + " activates a newer generated-ID policy");
    }
    if (row.activation_state != 1 || !known_policy) {
      return EngineError::data_corruption(table + " has inconsistent generated-ID activation metadata");
    }
    // Rows active under the other known policy are still validated above but left out. ORDER BY
    // table_id keeps the returned ids ascending.
    if (row.policy != static_cast<std::int64_t>(policy)) continue;
    // Only returned ids are checked for positivity here.
    QV_RETURN_IF_ERROR(check_positive_table_id(row.table_id));
    active.push_back(row.table_id);
  }
  return active;
}

Status read_hilo_leases(SqliteConnection& connection, const std::optional<LogicalCatalog>& catalog,
                        std::span<const std::int64_t> hilo_tables) {
  QV_RETURN_IF_ERROR(check_manifest_table(connection, kHiloLeasesTable));
  QV_ASSIGN_OR_RETURN(
      std::vector<HiloLeaseRow> rows,
      read_manifest_rows(connection,
                         "SELECT table_id, block_size, next_sequence, fence_token, last_owner_id, "
                         "last_first_sequence, last_last_sequence FROM quorvel_hilo_leases "
                         "ORDER BY table_id LIMIT 4097",
                         decode_hilo_lease_row, "failed to read hi/lo lease metadata"));
  // The counts must match before row i is paired with hilo_tables[i]. Because both lists are
  // ascending and each pair must be equal, the two id sets end up identical.
  if (rows.size() > kMaxGeneratedIdRows || rows.size() != hilo_tables.size()) {
    return EngineError::data_corruption(
        "hi/lo lease metadata must contain exactly one row per active hilo_v1 table");
  }
  // A missing catalog is a caller error, so it is Internal, not corruption. It is checked only
  // after the row-count test.
  if (!catalog.has_value()) {
    return EngineError::internal("hi/lo lease validation omitted the logical catalog");
  }
  // The catalog is ordered by name; look tables up by id through a sorted copy of the pairs.
  std::vector<std::pair<std::int64_t, GeneratedIdPolicy>> policies;
  policies.reserve(catalog->tables.size());
  for (const TableCatalogEntry& table : catalog->tables) {
    policies.emplace_back(table.table_id, table.generated_id_policy);
  }
  // Sorting the pairs orders them by table id, which the lower_bound search below needs.
  std::sort(policies.begin(), policies.end());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HiloLeaseRow& row = rows[i];
    QV_RETURN_IF_ERROR(check_positive_table_id(row.table_id));
    const auto table = std::lower_bound(
        policies.begin(), policies.end(), row.table_id,
        [](const std::pair<std::int64_t, GeneratedIdPolicy>& entry, std::int64_t id) { return entry.first < id; });
    const bool hilo_table =
        table != policies.end() && table->first == row.table_id && table->second == GeneratedIdPolicy::HiloV1;
    // next_sequence must stay within [1, kHiloIdBase], and the fence token must not be negative.
    if (row.table_id != hilo_tables[i] || row.block_size != kHiloBlockSize || row.next_sequence < 1 ||
        row.next_sequence > kHiloIdBase || row.fence_token < 0 || !hilo_table) {
      return EngineError::data_corruption("hi/lo lease metadata conflicts with its active table policy");
    }
    // Each row must be either fresh, with no last sequence either, or a coherent granted block.
    // For example, next_sequence 1 and fence 0 with an owner present is not fresh, and then fails
    // the granted test because of fence 0.
    const bool coherent = fresh_lease(row) ? !row.last_last_sequence.has_value() : coherent_granted_lease(row);
    if (!coherent) {
      return EngineError::data_corruption("hi/lo lease metadata has an incoherent durable block");
    }
  }
  return ok_status();
}

}  // namespace quorvel
