#include "sqlite/schema_rows.h"

namespace quorvel {

Result<TableXinfoRow> TableXinfoRow::read(const SqliteStatement& row) {
  TableXinfoRow out;
  QV_ASSIGN_OR_RETURN(out.cid, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(out.name, row.read_text(1));
  QV_ASSIGN_OR_RETURN(out.type, row.read_text(2));
  QV_ASSIGN_OR_RETURN(out.notnull, row.read_bool(3));
  // Optional because a column with no declared default reports NULL in this position, and a plain
  // text read would reject NULL.
  QV_ASSIGN_OR_RETURN(out.dflt_value, row.read_optional_text(4));
  QV_ASSIGN_OR_RETURN(out.pk, row.read_int64(5));
  QV_ASSIGN_OR_RETURN(out.hidden, row.read_int64(6));
  return out;
}

Result<ShardMetadataRow> ShardMetadataRow::read(const SqliteStatement& row) {
  ShardMetadataRow out;
  QV_ASSIGN_OR_RETURN(out.singleton, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(out.layout_id, row.read_blob(1));
  QV_ASSIGN_OR_RETURN(out.shard_id, row.read_int64(2));
  return out;
}

Result<SchemaObjectRow> SchemaObjectRow::read(const SqliteStatement& row) {
  SchemaObjectRow out;
  QV_ASSIGN_OR_RETURN(out.type, row.read_text(0));
  QV_ASSIGN_OR_RETURN(out.name, row.read_text(1));
  // Optional because sqlite_schema stores a NULL `sql` for indexes SQLite creates on its own.
  QV_ASSIGN_OR_RETURN(out.sql, row.read_optional_text(2));
  return out;
}

Result<ForeignKeyListRow> ForeignKeyListRow::read(const SqliteStatement& row) {
  ForeignKeyListRow out;
  QV_ASSIGN_OR_RETURN(out.id, row.read_int64(0));
  QV_ASSIGN_OR_RETURN(out.seq, row.read_int64(1));
  QV_ASSIGN_OR_RETURN(out.table, row.read_text(2));
  QV_ASSIGN_OR_RETURN(out.from, row.read_text(3));
  // Optional because foreign_key_list reports NULL here when the parent columns are left implicit
  // (the parent's primary key).
  QV_ASSIGN_OR_RETURN(out.to, row.read_optional_text(4));
  QV_ASSIGN_OR_RETURN(out.on_update, row.read_text(5));
  QV_ASSIGN_OR_RETURN(out.on_delete, row.read_text(6));
  QV_ASSIGN_OR_RETURN(out.match, row.read_text(7));
  return out;
}

Result<TableColumnRow> TableColumnRow::read(const SqliteStatement& row) {
  TableColumnRow out;
  QV_ASSIGN_OR_RETURN(out.name, row.read_text(0));
  QV_ASSIGN_OR_RETURN(out.type, row.read_text(1));
  QV_ASSIGN_OR_RETURN(out.notnull, row.read_int64(2));
  QV_ASSIGN_OR_RETURN(out.pk, row.read_int64(3));
  QV_ASSIGN_OR_RETURN(out.hidden, row.read_int64(4));
  return out;
}

Result<SchemaSqlRow> SchemaSqlRow::read(const SqliteStatement& row) {
  SchemaSqlRow out;
  QV_ASSIGN_OR_RETURN(out.type, row.read_text(0));
  QV_ASSIGN_OR_RETURN(out.name, row.read_text(1));
  // Plain text read: the query this record pairs with selects only entries that have SQL text, so
  // a NULL here fails the row.
  QV_ASSIGN_OR_RETURN(out.sql, row.read_text(2));
  return out;
}

Result<IndexKeyColumnRow> IndexKeyColumnRow::read(const SqliteStatement& row) {
  IndexKeyColumnRow out;
  // Both columns are optional reads, so a key column with NULL name or collation is kept rather
  // than failing the row.
  QV_ASSIGN_OR_RETURN(out.name, row.read_optional_text(0));
  QV_ASSIGN_OR_RETURN(out.coll, row.read_optional_text(1));
  return out;
}

Result<UniqueIndexRow> UniqueIndexRow::read(const SqliteStatement& row) {
  UniqueIndexRow out;
  QV_ASSIGN_OR_RETURN(out.name, row.read_text(0));
  QV_ASSIGN_OR_RETURN(out.origin, row.read_text(1));
  return out;
}

}  // namespace quorvel
