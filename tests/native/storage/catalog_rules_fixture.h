// Small fixtures for the shard catalog rules: an in-memory SQLite database holding a schema
// with foreign-key enforcement on (as on every validated shard connection), and builders of
// catalog entries and declarations.
#pragma once

#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "manifest/table_declaration.h"
#include "support/plain_connection.h"
#include "support/result_checks.h"

namespace quorvel::test_support {

inline SqliteConnection schema_connection(std::string_view sql) {
  SqliteConnection connection = open_plain_connection(":memory:");
  must(connection.execute_batch("PRAGMA foreign_keys = ON"));
  must(connection.execute_batch(sql));
  return connection;
}

inline TableCatalogEntry sharded_entry(std::int64_t id, std::string name, std::string key,
                                       ShardKeyType type = ShardKeyType::Int64,
                                       GeneratedIdPolicy policy = GeneratedIdPolicy::None) {
  std::string generated = policy == GeneratedIdPolicy::None ? std::string() : key;
  return TableCatalogEntry{id, 1, std::move(name), TablePlacement::sharded(std::move(key), type), policy,
                           std::move(generated)};
}

inline TableCatalogEntry global_entry(std::int64_t id, std::string name, std::int64_t database_id = 1) {
  return TableCatalogEntry{id, database_id, std::move(name), TablePlacement::global(), GeneratedIdPolicy::None, {}};
}

inline TableCatalogEntry catalog_entry(std::int64_t id, std::string name) {
  return TableCatalogEntry{id, 1, std::move(name), TablePlacement::catalog(), GeneratedIdPolicy::None, {}};
}

// The declaration form of a catalog entry.
inline TableDeclaration declaration_of(const TableCatalogEntry& entry) {
  return TableDeclaration{static_cast<std::uint64_t>(entry.database_id), entry.table_name, entry.placement,
                          entry.generated_id_policy, entry.generated_column};
}

}  // namespace quorvel::test_support
