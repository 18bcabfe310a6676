// What a table-provisioning request means against the current manifest: its declarations in
// canonical order, whether the catalog already holds them, whether the active journal is this
// request, and whether registration may start at all. Pure functions over validated records.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/blake3.h"
#include "common/result.h"
#include "manifest/table_declaration.h"
#include "manifest/validated_manifest.h"

namespace quorvel {

inline constexpr std::size_t kMaxProvisionedTables = 4096;

enum class TableProvisioningPlanKind : std::uint8_t {
  New = 0,                // no journal, and the catalog does not hold the request yet
  Resume = 1,             // the active journal is this request
  AlreadyRegistered = 2,  // no journal, and the catalog already holds the request
};

struct TableProvisioningPlan {
  TableProvisioningPlanKind kind = TableProvisioningPlanKind::New;
  std::optional<TableProvisioningJournal> journal;  // Resume only
};

// The request in canonical order: 1 to 4096 declarations, no two naming one logical table, at
// least one with a generated-ID policy.
Result<std::vector<TableDeclaration>> validate_provisioning_declarations(std::vector<TableDeclaration> declarations);

// The catalog holds exactly these tables and exactly their generated-ID tables are active.
bool catalog_matches_declarations(const ValidatedManifest& manifest, std::span<const TableDeclaration> declarations);

// The journal carries this request under `committed_schema_digest`; else FailedPrecondition
// "a different table-provisioning operation is already active".
Status check_table_provisioning_identity(const TableProvisioningJournal& journal,
                                         std::span<const TableDeclaration> declarations,
                                         const Digest& committed_schema_digest);

// `current` is still the operation `expected` describes (progress aside); else
// FailedPrecondition "table-provisioning identity changed while it was being applied".
Status table_provisioning_identity_changed(const TableProvisioningJournal& current,
                                           const TableProvisioningJournal& expected);

// No migration in progress, a Ready checksummed manifest and a Ready shard layout.
Status check_table_registration_allowed(const ValidatedManifest& manifest);

// `declarations` must be canonical.
Result<TableProvisioningPlan> plan_table_provisioning(const ValidatedManifest& manifest,
                                                      std::span<const TableDeclaration> declarations,
                                                      const Digest& committed_schema_digest);

}  // namespace quorvel
