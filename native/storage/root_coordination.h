// RootCoordination: one per canonical storage-root path and process, shared by every handle
// on the root. It holds the root's schema gate, the live catalogs of the handles (under the
// catalog-coordination lock), the trusted and target application-schema fingerprints (under
// the checksum-coordination lock) and the root's hilo process-incarnation identity. A
// process-wide registry finds it by path; its lock is held only for a lookup or creation.
// No two of these locks are ever held at once. Each StorageRoot owns its coordination; the
// registry and the live-catalog list hold only weak references. A catalog counts as live
// while its engine has not stopped: a stopped engine never serves again, so the sessions
// that keep its catalog alive hold no handle on the root. Its count of RootUses says whether
// a child forked now must refuse the root.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/hilo_allocator_state.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "storage/root_use.h"
#include "storage/schema_fingerprint.h"
#include "storage/schema_gate.h"

namespace quorvel {

class RootCoordination;

// The catalog-coordination lock held across a table registration at open, from
// require_exclusive_registration until publish_registered_catalog releases it.
struct CatalogRegistrationLock {
  PoisonableMutex::Guard guard;
  RootCoordination* coordination;
};

class RootCoordination {
 public:
  explicit RootCoordination(HiloAllocatorState hilo_allocator);
  RootCoordination(const RootCoordination&) = delete;
  RootCoordination& operator=(const RootCoordination&) = delete;

  const std::shared_ptr<SchemaGate> gate;
  const HiloAllocatorState hilo_allocator;

  // True while a RootUse of the root has not ended.
  bool in_use() const noexcept { return uses_.load(std::memory_order_acquire) != 0; }

 private:
  friend class RootUse;
  friend Result<std::shared_ptr<ManifestCatalog>> register_live_catalog(RootCoordination&, ManifestCatalog);
  friend Status check_catalog_against_live(RootCoordination&, const ManifestCatalog&);
  friend Result<CatalogRegistrationLock> require_exclusive_registration(RootCoordination&,
                                                                        const std::shared_ptr<ManifestCatalog>&);
  friend Result<std::shared_ptr<ManifestCatalog>> publish_registered_catalog(CatalogRegistrationLock,
                                                                             const ManifestCatalog&, ManifestCatalog);
  friend Status publish_schema_generation(RootCoordination&, std::uint64_t, std::uint64_t);
  friend Status withdraw_live_catalog(RootCoordination&, const ManifestCatalog&);
  friend Status record_schema_checksums(RootCoordination&, std::optional<ApplicationSchemaFingerprint>,
                                        std::optional<ApplicationSchemaFingerprint>);
  friend Result<ApplicationSchemaFingerprint> trusted_schema_fingerprint(RootCoordination&);
  friend Result<std::optional<ApplicationSchemaFingerprint>> read_schema_checksums(RootCoordination&);

  // Drops dead references and returns shared references to the live catalogs, in
  // registration order. Called with catalog_lock_ held.
  std::vector<std::shared_ptr<ManifestCatalog>> live_catalogs_locked();

  PoisonableMutex catalog_lock_{"root schema catalog coordination"};
  std::vector<std::weak_ptr<ManifestCatalog>> live_catalogs_;  // guarded by catalog_lock_

  PoisonableMutex checksum_lock_{"root schema checksum coordination"};
  std::optional<ApplicationSchemaFingerprint> committed_fingerprint_;  // guarded by checksum_lock_
  std::optional<ApplicationSchemaFingerprint> target_fingerprint_;     // guarded by checksum_lock_

  std::atomic<std::uint64_t> uses_{0};
};

// The live coordination of `canonical_path`, or a new one (fresh gate and identity) when
// none is alive. Paths compare component by component. FailedPrecondition in a child of
// fork() for a root that was in use in the process it was forked from.
Result<std::shared_ptr<RootCoordination>> root_coordination_for(const std::filesystem::path& canonical_path);
// The same coordination with a use of it taken before the registry lock is released, so a
// fork never finds an open's coordination without its use.
Result<RootUse> root_use_for(const std::filesystem::path& canonical_path);

// Registers `catalog` as a live catalog of the root and returns it under shared ownership;
// it leaves the list when its last owner drops it or when withdrawn. FailedPrecondition when
// it differs from a live one.
Result<std::shared_ptr<ManifestCatalog>> register_live_catalog(RootCoordination& coordination,
                                                               ManifestCatalog catalog);

// Takes `catalog` off the live list once its engine has stopped: from then on it is neither
// checked against, advanced, nor counted against an exclusive registration.
Status withdraw_live_catalog(RootCoordination& coordination, const ManifestCatalog& catalog);

// Every live catalog must equal `catalog` (generation aside); live catalogs one generation
// behind it are advanced to it.
Status check_catalog_against_live(RootCoordination& coordination, const ManifestCatalog& catalog);

// Equal in every field except the schema generation.
bool catalogs_equal(const ManifestCatalog& a, const ManifestCatalog& b);

// The catalog lock, held, when `own_catalog` is the root's only live catalog and is held
// by its StorageRoot alone.
Result<CatalogRegistrationLock> require_exclusive_registration(RootCoordination& coordination,
                                                               const std::shared_ptr<ManifestCatalog>& own_catalog);

// Replaces the live catalogs by `new_catalog`, which may differ from `own_catalog` only in
// its tables; releases the lock in every case.
Result<std::shared_ptr<ManifestCatalog>> publish_registered_catalog(CatalogRegistrationLock held_lock,
                                                                    const ManifestCatalog& own_catalog,
                                                                    ManifestCatalog new_catalog);

// Moves every live catalog of the root from `from` to `to` (= from + 1).
Status publish_schema_generation(RootCoordination& coordination, std::uint64_t from, std::uint64_t to);
Status advance_in_memory_schema_generation(ManifestCatalog& catalog, std::uint64_t from, std::uint64_t to);

// Replaces both fingerprints (absent values included).
Status record_schema_checksums(RootCoordination& coordination, std::optional<ApplicationSchemaFingerprint> committed,
                               std::optional<ApplicationSchemaFingerprint> target);
// The committed fingerprint; FailedPrecondition until an open has verified one.
Result<ApplicationSchemaFingerprint> trusted_schema_fingerprint(RootCoordination& coordination);
// The target fingerprint of a migration in progress, if any.
Result<std::optional<ApplicationSchemaFingerprint>> read_schema_checksums(RootCoordination& coordination);

}  // namespace quorvel
