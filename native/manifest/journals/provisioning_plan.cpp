/*
 * Validates a table-provisioning request into canonical order and then decides, against a
 * validated manifest, whether the request is new, resumes the active journal or is already
 * registered in the catalog. validate_provisioning_declarations sorts with declaration_precedes,
 * so the later comparisons see a single order: catalog equality, journal equality and the
 * recomputed provisioning identity. plan_table_provisioning expects that sorted form. The journal
 * checks compare declarations, committed schema digest and shard count, and rebuild the
 * provisioning identity from them. None of these functions writes anything.
 */
#include "manifest/journals/provisioning_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "manifest/identities/provisioning_identity.h"

namespace quorvel {

namespace {

// Table ids of the catalog's tables with `policy`, in catalog order.
std::vector<std::int64_t> catalog_tables_with(const LogicalCatalog& catalog, GeneratedIdPolicy policy) {
  // Ids keep catalog order and are not sorted. The comparison in catalog_matches_declarations
  // therefore succeeds only when the manifest's id lists use that same order.
  std::vector<std::int64_t> ids;
  for (const TableCatalogEntry& table : catalog.tables) {
    if (table.generated_id_policy == policy) ids.push_back(table.table_id);
  }
  return ids;
}

}  // namespace

// The vector is taken by value so it can be sorted and returned in place. An empty request fails
// before the limit check, and 4097 declarations fail with limit_exceeded.
Result<std::vector<TableDeclaration>> validate_provisioning_declarations(std::vector<TableDeclaration> declarations) {
  if (declarations.empty()) {
    return EngineError::invalid_argument("table provisioning requires at least one declaration");
  }
  if (declarations.size() > kMaxProvisionedTables) {
    return EngineError::limit_exceeded("table provisioning exceeds its " + std::to_string(kMaxProvisionedTables) +
                                       "-table limit");
  }
  // The neighbour scan below finds a duplicate only if declaration_precedes places declarations
  // that share database_id and table_name next to each other. stable_sort keeps such entries in
  // their input order.
  std::stable_sort(declarations.begin(), declarations.end(), declaration_precedes);
  // For example, sorted names a, b, b in one database stop at i = 2 with invalid_argument. The
  // same name in two different databases passes.
  for (std::size_t i = 1; i < declarations.size(); ++i) {
    if (declarations[i - 1].database_id == declarations[i].database_id &&
        declarations[i - 1].table_name == declarations[i].table_name) {
      return EngineError::invalid_argument("table provisioning contains a duplicate logical table");
    }
  }
  // At least one declaration needs a policy other than None. Duplicates are reported before this
  // test, so a request that has both faults names the duplicate.
  const bool any_policy = std::any_of(declarations.begin(), declarations.end(), [](const TableDeclaration& d) {
    return d.generated_id_policy != GeneratedIdPolicy::None;
  });
  if (!any_policy) return EngineError::invalid_argument("table provisioning requires a generated-ID declaration");
  return declarations;
}

// Returns false when the manifest has no logical catalog. Otherwise the declarations must equal
// the catalog tables under declarations_equal. The NativeRangeV1 and HiloV1 ids, in catalog order,
// must also equal native_range_tables and hilo_tables element by element.
bool catalog_matches_declarations(const ValidatedManifest& manifest, std::span<const TableDeclaration> declarations) {
  if (!manifest.logical_catalog.has_value()) return false;
  const LogicalCatalog& catalog = *manifest.logical_catalog;
  if (!declarations_equal(declarations, catalog.tables)) return false;
  return catalog_tables_with(catalog, GeneratedIdPolicy::NativeRangeV1) == manifest.native_range_tables &&
         catalog_tables_with(catalog, GeneratedIdPolicy::HiloV1) == manifest.hilo_tables;
}

Status check_table_provisioning_identity(const TableProvisioningJournal& journal,
                                         std::span<const TableDeclaration> declarations,
                                         const Digest& committed_schema_digest) {
  // The identity is recomputed from the request, the journal's own shard count and the caller's
  // digest. A journal whose stored id does not fit its recorded inputs therefore fails too.
  // ranges::equal requires the same length and the same order as the journal stored.
  const bool same = std::ranges::equal(journal.declarations, declarations) &&
                    journal.committed_schema_digest == committed_schema_digest &&
                    table_provisioning_identity(declarations, journal.shard_count, committed_schema_digest) ==
                        journal.provisioning_id;
  if (same) return ok_status();
  return EngineError::failed_precondition("a different table-provisioning operation is already active");
}

Status table_provisioning_identity_changed(const TableProvisioningJournal& current,
                                           const TableProvisioningJournal& expected) {
  // Only the id, committed digest, shard count and declarations are compared, so any other journal
  // field may differ.
  const bool same = current.provisioning_id == expected.provisioning_id &&
                    current.committed_schema_digest == expected.committed_schema_digest &&
                    current.shard_count == expected.shard_count && current.declarations == expected.declarations;
  if (same) return ok_status();
  return EngineError::failed_precondition("table-provisioning identity changed while it was being applied");
}

Status check_table_registration_allowed(const ValidatedManifest& manifest) {
  // The checks run in this order, so an active migration is reported even when integrity or layout
  // is also not Ready. An absent integrity record or shard layout fails the same way as one that
  // is not Ready.
  if (manifest.active_schema_migration.has_value()) {
    return EngineError::failed_precondition("table registration cannot run during an application-schema migration");
  }
  if (!manifest.integrity.has_value() || manifest.integrity->database_state != DatabaseIntegrityState::Ready) {
    return EngineError::failed_precondition("table registration requires a ready checksummed manifest");
  }
  if (!manifest.shard_layout.has_value() || manifest.shard_layout->layout_state != ShardLayoutState::Ready) {
    return EngineError::failed_precondition("table registration requires a ready physical shard layout");
  }
  return ok_status();
}

Result<TableProvisioningPlan> plan_table_provisioning(const ValidatedManifest& manifest,
                                                      std::span<const TableDeclaration> declarations,
                                                      const Digest& committed_schema_digest) {
  // With no journal, the result comes from the catalog alone; committed_schema_digest is not used
  // on this path.
  if (!manifest.table_provisioning.has_value()) {
    if (catalog_matches_declarations(manifest, declarations)) {
      return TableProvisioningPlan{TableProvisioningPlanKind::AlreadyRegistered, std::nullopt};
    }
    return TableProvisioningPlan{TableProvisioningPlanKind::New, std::nullopt};
  }
  // A journal for a different request stops planning with FailedPrecondition. A matching journal
  // is copied into the Resume plan.
  QV_RETURN_IF_ERROR(check_table_provisioning_identity(*manifest.table_provisioning, declarations,
                                                       committed_schema_digest));
  return TableProvisioningPlan{TableProvisioningPlanKind::Resume, manifest.table_provisioning};
}

}  // namespace quorvel
