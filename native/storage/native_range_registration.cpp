/*
 * Seeds sqlite_sequence for every native_range_v1 declaration on one shard. The declarations are
 * filtered first, then the shard's active owner slot in the durable allocation-owner map gives the
 * range, and each table is checked and seeded inside one immediate transaction on a validated
 * connection. A failing table returns before commit is reached, so the transaction is not
 * committed and none of the shard's sequence rows are written for good.
 */
#include "storage/native_range_registration.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/generated_id.h"
#include "sqlite/bound_write.h"
#include "sqlite/immediate_transaction.h"
#include "sqlite/single_row_query.h"
#include "storage/shard_column_rules.h"
#include "storage/shard_schema_probes.h"
#include "storage/sqlite_sequence_sql.h"
#include "storage/validated_shard_connection.h"

namespace quorvel {

namespace {

constexpr std::string_view kInsertSequenceSql = "INSERT INTO main.sqlite_sequence(name, seq) VALUES (?1, ?2)";
// The name matches byte for byte, whatever collation the comparison would otherwise use.
constexpr std::string_view kRaiseSequenceSql = "UPDATE main.sqlite_sequence SET seq = ?2 WHERE name = ?1 COLLATE BINARY";

std::string on_shard(std::uint16_t shard) { return " on physical shard " + std::to_string(shard); }

Status run_with(SqliteConnection& connection, std::string_view sql, std::string_view table, std::int64_t value) {
  QV_RETURN_IF_ERROR(run_bound_write(connection, sql, {SqliteBinding(SqliteTextRef{table}), SqliteBinding(value)}));
  return ok_status();
}

Status register_table(SqliteConnection& connection, const TableDeclaration& declaration, std::uint16_t shard,
                      const NativeRange& range) {
  const std::string& table = declaration.table_name;
  // Any row, even one, refuses the registration; only empty tables are seeded.
  QV_ASSIGN_OR_RETURN(const bool has_rows,
                      query_boolean(connection, "SELECT EXISTS(SELECT 1 FROM " + quote_identifier(table) + " LIMIT 1)"));
  if (has_rows) {
    return EngineError::failed_precondition("table " + table + " must remain empty" + on_shard(shard) +
                                            " while native_range_v1 is provisioned");
  }
  QV_ASSIGN_OR_RETURN(const bool shaped,
                      is_integer_primary_key_autoincrement(connection, table, declaration.generated_column));
  // Checks that the generated column is the table's INTEGER PRIMARY KEY AUTOINCREMENT, without
  // which sqlite_sequence would never be used for it.
  if (!shaped) return native_range_column_shape_error(declaration.generated_column, table, shard);
  const SqliteBinding name(SqliteTextRef{table});
  QV_ASSIGN_OR_RETURN(SqliteStatement count_statement, connection.prepare(kSequenceCountSql));
  QV_ASSIGN_OR_RETURN(const auto counts,
                      query_single_row(count_statement, {name},
                                       [](const SqliteStatement& row) -> Result<std::pair<std::int64_t, std::int64_t>> {
                                         QV_ASSIGN_OR_RETURN(const std::int64_t rows, row.read_int64(0));
                                         QV_ASSIGN_OR_RETURN(const std::int64_t integer_rows, row.read_int64(1));
                                         return std::pair{rows, integer_rows};
                                       }));
  // The two counts are all sequence rows for the name and those holding an integer; (1, 1) is one
  // usable row, while (1, 0), a non-integer value, and (2, 2), a duplicate, are refused.
  if (counts.first != counts.second || counts.first > 1) {
    return EngineError::failed_precondition("table " + table + on_shard(shard) +
                                            " must have at most one integer sqlite_sequence row before native_range_v1 "
                                            "registration");
  }
  // No row yet: insert one at range.low, so on the empty table AUTOINCREMENT's first ID is
  // range.low + 1.
  if (counts.first == 0) return run_with(connection, kInsertSequenceSql, table, range.low);
  QV_ASSIGN_OR_RETURN(SqliteStatement value_statement, connection.prepare(kSequenceValueSql));
  QV_ASSIGN_OR_RETURN(const std::int64_t seq, query_single_row(value_statement, {name}, [](const SqliteStatement& row) {
                        return row.read_int64(0);
                      }));
  // A value below kNativeRangeIdBase is treated as outside every native range and raised to
  // range.low; a value already in range.low..=range.high is kept, so a repeat writes nothing; a
  // native value outside the range is refused.
  if (seq < kNativeRangeIdBase) return run_with(connection, kRaiseSequenceSql, table, range.low);
  if (seq < range.low || seq > range.high) {
    return EngineError::failed_precondition("table " + table + on_shard(shard) + " has sqlite_sequence value " +
                                            std::to_string(seq) + " in a conflicting native allocation-owner range");
  }
  return ok_status();
}

}  // namespace

Status register_native_range(const StorageRoot& root, std::span<const TableDeclaration> declarations,
                             std::uint16_t shard) {
  std::vector<const TableDeclaration*> native_tables;
  for (const TableDeclaration& declaration : declarations) {
    if (declaration.generated_id_policy == GeneratedIdPolicy::NativeRangeV1) native_tables.push_back(&declaration);
  }
  if (native_tables.empty()) return ok_status();
  // A native table with no owner map, or a shard past the end of active_owner_by_shard, is
  // reported as DataCorruption of durable state, not as a caller error.
  const std::optional<AllocationOwnerMap>& owners = root.catalog->allocation_owners;
  if (!owners) {
    return EngineError::data_corruption("native_range_v1 registration requires a durable allocation-owner map");
  }
  if (shard >= owners->active_owner_by_shard.size()) {
    return EngineError::data_corruption("physical shard " + std::to_string(shard) +
                                        " has no durable native-range allocation owner");
  }
  const NativeRange range = native_range_of_slot(owners->active_owner_by_shard[shard]);
  // The connection and the transaction open only after the in-memory checks and only when at least
  // one table is native.
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, open_validated_shard_connection(root, shard));
  QV_ASSIGN_OR_RETURN(ImmediateTransaction transaction, ImmediateTransaction::begin(connection));
  for (const TableDeclaration* declaration : native_tables) {
    QV_RETURN_IF_ERROR(register_table(connection, *declaration, shard, range));
  }
  return transaction.commit();
}

}  // namespace quorvel
