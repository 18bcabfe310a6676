// Building blocks of the generated-table DDL bridge: its logical identity (BLAKE3 over the
// domain "quorvel.generated-table-ddl.v1", the dialect and the exact source SQL), the
// declaration a bridge row describes, and the comparison of two declarations. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/blake3.h"
#include "common/result.h"
#include "manifest/table_declaration.h"

namespace quorvel {

// dialect_code is the SQL pipeline's dialect (0 SQLite, 1 PostgreSQL, 2 MySQL); the stream
// carries code + 1. The source SQL must meet the migration SQL limits.
Result<Digest> generated_table_ddl_identity(std::uint8_t dialect_code, std::string_view source_sql);

// The bridged table: Sharded on the generated column as an Int64 key, with native_range_v1 on it.
Result<TableDeclaration> validate_ddl_bridge_declaration(std::uint64_t database_id,
                                                         std::string table_name,
                                                         std::string generated_column);

bool ddl_declaration_matches(const TableDeclaration& a, const TableDeclaration& b) noexcept;

}  // namespace quorvel
