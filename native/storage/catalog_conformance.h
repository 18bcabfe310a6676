// Shard catalog conformance: a shard holds exactly the application tables the authoritative
// table catalog declares, in a physical shape that keeps routing, generated IDs and foreign
// keys sound. Run on every shard at open and by a migration's trial on its result. Read-only,
// on the caller's connection and thread, inside whatever transaction the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "catalog/catalog.h"
#include "common/result.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// The tables whose generated IDs are active, each list ascending by table id. When given,
// only listed tables get their generated-ID column-shape check.
struct ActiveGeneratedTables {
  std::span<const std::int64_t> native_range;
  std::span<const std::int64_t> hilo;
};

inline ActiveGeneratedTables active_generated_tables(const ManifestCatalog& catalog) noexcept {
  return ActiveGeneratedTables{catalog.native_range_tables, catalog.hilo_tables};
}

// Stops at the first violation. An empty catalog passes whatever the shard holds.
Status validate_shard_catalog_conformance(SqliteConnection& connection, std::span<const TableCatalogEntry> tables,
                                          std::optional<ActiveGeneratedTables> active);

// FailedPrecondition "schema migration violates the authoritative table catalog: shard key
// {column} on table {table} {reason}".
EngineError catalog_violation_error(std::string_view table, std::string_view column, std::string_view reason);

}  // namespace quorvel
