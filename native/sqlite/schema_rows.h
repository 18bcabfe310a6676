// Typed rows of sqlite_schema and of SQLite's table-valued schema pragmas, as the shard
// checks receive them, and the one rule for collecting a multi-row read. Each record
// reads the columns of its statement in order with the access layer's typed reads (so a
// wrong storage class or bad UTF-8 fails the row). Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel {

// pragma_table_xinfo of the shard metadata table.
struct TableXinfoRow {
  std::int64_t cid = 0;
  std::string name;
  std::string type;
  bool notnull = false;
  std::optional<std::string> dflt_value;
  std::int64_t pk = 0;
  std::int64_t hidden = 0;
  static Result<TableXinfoRow> read(const SqliteStatement& row);
  bool operator==(const TableXinfoRow&) const = default;
};

// quorvel_shard_metadata.
struct ShardMetadataRow {
  std::int64_t singleton = 0;
  std::vector<std::uint8_t> layout_id;
  std::int64_t shard_id = 0;
  static Result<ShardMetadataRow> read(const SqliteStatement& row);
  bool operator==(const ShardMetadataRow&) const = default;
};

// sqlite_schema entries of the metadata table's name.
struct SchemaObjectRow {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
  static Result<SchemaObjectRow> read(const SqliteStatement& row);
  bool operator==(const SchemaObjectRow&) const = default;
};

// pragma_foreign_key_list of one table.
struct ForeignKeyListRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string table;
  std::string from;
  std::optional<std::string> to;
  std::string on_update;
  std::string on_delete;
  std::string match;
  static Result<ForeignKeyListRow> read(const SqliteStatement& row);
  bool operator==(const ForeignKeyListRow&) const = default;
};

// pragma_table_xinfo of one table.
struct TableColumnRow {
  std::string name;
  std::string type;
  std::int64_t notnull = 0;
  std::int64_t pk = 0;
  std::int64_t hidden = 0;
  static Result<TableColumnRow> read(const SqliteStatement& row);
  bool operator==(const TableColumnRow&) const = default;
};

// main.sqlite_schema tables and indexes that have SQL text.
struct SchemaSqlRow {
  std::string type;
  std::string name;
  std::string sql;
  static Result<SchemaSqlRow> read(const SqliteStatement& row);
  bool operator==(const SchemaSqlRow&) const = default;
};

// pragma_index_xinfo key columns of one index.
struct IndexKeyColumnRow {
  std::optional<std::string> name;
  std::optional<std::string> coll;
  static Result<IndexKeyColumnRow> read(const SqliteStatement& row);
  bool operator==(const IndexKeyColumnRow&) const = default;
};

// pragma_index_list unique indexes of one table.
struct UniqueIndexRow {
  std::string name;
  std::string origin;
  static Result<UniqueIndexRow> read(const SqliteStatement& row);
  bool operator==(const UniqueIndexRow&) const = default;
};

// Steps `statement` (parameters already bound by the caller) to completion and reads a
// Row from each row, in SQLite's order. The first failure of a step or a read ends the
// collection and is returned; the rows read so far are dropped. The statement is reset
// before returning either way.
template <typename Row>
Result<std::vector<Row>> collect_rows(SqliteStatement& statement) {
  std::vector<Row> rows;
  while (true) {
    Result<bool> stepped = statement.step();
    if (!stepped.ok()) {
      statement.rewind();
      return std::move(stepped).error();
    }
    if (!*stepped) break;
    Result<Row> row = Row::read(statement);
    if (!row.ok()) {
      statement.rewind();
      return std::move(row).error();
    }
    rows.push_back(std::move(row).value());
  }
  statement.rewind();
  return rows;
}

}  // namespace quorvel
