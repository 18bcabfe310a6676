// Reader of the generated-table DDL bridge (quorvel_generated_table_ddl, version 12): decodes
// the singleton row, proves every stored identity from its inputs, and checks its lifecycle
// state against the journals, integrity state and catalog the same validation has read.
// Runs inside the validation's transaction (one snapshot); never changes the row.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "manifest/validated_manifest.h"
#include "sqlite/sqlite_connection.h"

namespace quorvel {

// DataCorruption "generated-table DDL bridge has an unsupported lifecycle state".
EngineError unsupported_ddl_lifecycle_error();
// Stored 1, 2, 3 to Requested, Provisioning, Complete; anything else is the error above.
Result<GeneratedTableDdlState> decode_generated_table_ddl_state(std::int64_t stored);

// DataCorruption "generated-table DDL lifecycle is inconsistent with durable migration and
// catalog state".
EngineError inconsistent_ddl_lifecycle_error();

// `manifest` is what the version-12 validator built so far (shard count, logical catalog,
// integrity metadata, native_range_v1 tables, provisioning journal). None for an empty table.
Result<std::optional<GeneratedTableDdlBridge>> read_generated_table_ddl(SqliteConnection& connection,
                                                                        const ValidatedManifest& manifest);

}  // namespace quorvel
