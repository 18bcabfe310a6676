/*
 * Keeps one RootCoordination per canonical database path in a process-wide registry, and refuses
 * paths that a process this one was forked from had in use. The registry is tied to the fork
 * generation, and pthread_atfork handlers carry a snapshot of in-use roots from the parent into
 * the child. Each coordination tracks its live ManifestCatalog handles as weak references under
 * catalog_lock_. New or validated catalogs must match every live one, generation changes are
 * applied to all live catalogs together, and table registration may replace the list only while a
 * single handle remains. A separate checksum_lock_ guards the committed and target schema
 * fingerprints.
 */
#include "storage/root_coordination.h"

#include <pthread.h>

#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/lossy_text.h"
#include "runtime/fork_generation.h"

namespace quorvel {

namespace {

// Bound to the fork generation it was built in; registry() builds a new one whenever the current
// generation differs.
struct CoordinationRegistry {
  explicit CoordinationRegistry(std::uint64_t generation) noexcept : fork_generation(generation) {}

  const std::uint64_t fork_generation;
  // Poisonable: lock() returns a Result, and every caller here passes a failed lock on as its own
  // error.
  PoisonableMutex lock{"root schema coordination registry"};
  // Never pruned: a dead entry stays until its path is opened again.
  std::map<std::filesystem::path, std::weak_ptr<RootCoordination>> roots;  // guarded by lock
};

// Roots the processes this one was forked from had in use when they forked (none when this
// process was not forked; absent when that could not be read, which refuses every root).
// Their SQLite connections live on here, unusable, and SQLite would count the locks they
// held as this process's own: a connection opened here to one of their files could then
// write to a WAL file that another process has checkpointed and deleted. Written only by
// the child's fork handler, before this process has other threads.
std::optional<std::set<std::filesystem::path>> roots_open_before_fork = std::set<std::filesystem::path>();
// The same for a child forked now, taken by the forking thread just before fork().
std::optional<std::set<std::filesystem::path>> roots_open_at_fork;

// Declared ahead because registry() registers the handlers on its first call.
void register_fork_handlers() noexcept;

// The registry of this process. A child of fork() starts with an empty one: the inherited
// registry, its lock possibly held by a thread that does not exist here and its entries
// counting the parent's operations, is left as it is, never locked or freed. Registries
// outlive every handle.
CoordinationRegistry& registry() {
  static std::atomic<CoordinationRegistry*> current{nullptr};
  // A function-local static is initialized exactly once even with concurrent callers, so the
  // handlers are registered once per process.
  static const bool handles_forks = (register_fork_handlers(), true);
  static_cast<void>(handles_forks);
  const std::uint64_t generation = fork_generation();
  CoordinationRegistry* found = current.load(std::memory_order_acquire);
  // If the compare-exchange loses, found now holds the registry another thread stored; the loop
  // accepts it when its generation matches and otherwise retries with a fresh one.
  while (found == nullptr || found->fork_generation != generation) {
    auto* fresh = new CoordinationRegistry(generation);
    if (current.compare_exchange_strong(found, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *found;
}

// Prepare handler, run in the parent just before fork(). It starts from the roots inherited from
// earlier forks, so a grandchild also refuses them. A poisoned lock or any exception leaves the
// snapshot absent, which makes the child refuse every root.
void take_roots_open_at_fork() noexcept {
  try {
    std::optional<std::set<std::filesystem::path>> open = roots_open_before_fork;
    CoordinationRegistry& current = registry();
    Result<PoisonableMutex::Guard> held = current.lock.lock();
    if (!held.ok()) open.reset();
    if (open) {
      for (const auto& [path, entry] : current.roots) {
        // A root whose every engine has stopped no longer counts, even while objects of its
        // closed databases keep the coordination alive: nothing of it holds its files.
        const std::shared_ptr<RootCoordination> coordination = entry.lock();
        if (coordination != nullptr && coordination->in_use()) open->insert(path);
      }
    }
    roots_open_at_fork = std::move(open);
  } catch (...) {
    roots_open_at_fork.reset();
  }
}

// Parent-side handler: the parent has no use for the snapshot after fork() returns.
void drop_roots_open_at_fork() noexcept { roots_open_at_fork.reset(); }

// Child-side handler: the snapshot becomes the set that refuse_root_in_use_before_fork checks.
void inherit_roots_open_at_fork() noexcept { roots_open_before_fork = std::move(roots_open_at_fork); }

void register_fork_handlers() noexcept {
  pthread_atfork(take_roots_open_at_fork, drop_roots_open_at_fork, inherit_roots_open_at_fork);
}

// Passes only when the set could be read and lacks the path. An absent set refuses every path, and
// an empty set (a process that was not forked) refuses none.
Status refuse_root_in_use_before_fork(const std::filesystem::path& canonical_path) {
  if (roots_open_before_fork && !roots_open_before_fork->contains(canonical_path)) return ok_status();
  return EngineError::failed_precondition("the database at " + path_text(canonical_path) +
                                          " was open in the parent process when this process was forked; "
                                          "close it before forking, or start this process without fork");
}

// Called with the registry lock held.
Result<std::shared_ptr<RootCoordination>> find_or_create_coordination(CoordinationRegistry& roots,
                                                                       const std::filesystem::path& canonical_path) {
  // A dead weak entry is overwritten by insert_or_assign below, so a reopened path gets a fresh
  // coordination under the same key.
  auto entry = roots.roots.find(canonical_path);
  if (entry != roots.roots.end()) {
    if (std::shared_ptr<RootCoordination> alive = entry->second.lock()) return alive;
  }
  // If the hilo state cannot be created, nothing is inserted and the error is returned.
  QV_ASSIGN_OR_RETURN(HiloAllocatorState hilo, new_hilo_allocator_state());
  auto coordination = std::make_shared<RootCoordination>(std::move(hilo));
  roots.roots.insert_or_assign(canonical_path, coordination);
  return coordination;
}

// Logical catalogs without their schema generation (read separately, atomically).
bool logical_catalogs_equal(const LogicalCatalog& a, const LogicalCatalog& b) {
  // The schema generation is left out because live handles may legitimately sit one generation
  // apart (see check_catalog_against_live).
  return a.schema.default_database_id == b.schema.default_database_id &&
         a.schema.identifier_encoding_version == b.schema.identifier_encoding_version &&
         a.databases == b.databases && a.tables == b.tables;
}

}  // namespace

RootCoordination::RootCoordination(HiloAllocatorState hilo)
    : gate(std::make_shared<SchemaGate>()), hilo_allocator(std::move(hilo)) {}

// Caller must hold catalog_lock_. Expired references are pruned while live ones are collected, and
// the returned strong references keep those catalogs alive while the caller iterates.
std::vector<std::shared_ptr<ManifestCatalog>> RootCoordination::live_catalogs_locked() {
  std::vector<std::shared_ptr<ManifestCatalog>> live;
  live.reserve(live_catalogs_.size());
  std::erase_if(live_catalogs_, [&](const std::weak_ptr<ManifestCatalog>& reference) {
    std::shared_ptr<ManifestCatalog> catalog = reference.lock();
    if (!catalog) return true;
    live.push_back(std::move(catalog));
    return false;
  });
  return live;
}

Result<std::shared_ptr<RootCoordination>> root_coordination_for(const std::filesystem::path& canonical_path) {
  CoordinationRegistry& roots = registry();
  // Checked before taking the lock, so a refused path never touches the registry's entries.
  QV_RETURN_IF_ERROR(refuse_root_in_use_before_fork(canonical_path));
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, roots.lock.lock());
  return find_or_create_coordination(roots, canonical_path);
}

Result<RootUse> root_use_for(const std::filesystem::path& canonical_path) {
  CoordinationRegistry& roots = registry();
  QV_RETURN_IF_ERROR(refuse_root_in_use_before_fork(canonical_path));
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, roots.lock.lock());
  QV_ASSIGN_OR_RETURN(std::shared_ptr<RootCoordination> coordination,
                      find_or_create_coordination(roots, canonical_path));
  return RootUse(std::move(coordination));
}

// Compares everything but the schema generation, which is read atomically on its own.
bool catalogs_equal(const ManifestCatalog& a, const ManifestCatalog& b) {
  return a.routing_catalog == b.routing_catalog && a.allocation_owners == b.allocation_owners &&
         a.native_range_tables == b.native_range_tables && a.hilo_tables == b.hilo_tables &&
         logical_catalogs_equal(a.logical, b.logical);
}

// The new catalog must equal every live catalog. Only a weak reference is kept, so the returned
// pointer and its copies decide how long it stays live.
Result<std::shared_ptr<ManifestCatalog>> register_live_catalog(RootCoordination& coordination,
                                                               ManifestCatalog catalog) {
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.catalog_lock_.lock());
  for (const std::shared_ptr<ManifestCatalog>& live : coordination.live_catalogs_locked()) {
    if (!catalogs_equal(*live, catalog)) {
      return EngineError::failed_precondition(
          "the committed table catalog conflicts with a live database handle; close stale handles before reopening");
    }
  }
  auto shared = std::make_shared<ManifestCatalog>(std::move(catalog));
  coordination.live_catalogs_.push_back(shared);
  return shared;
}

// Removes the catalog by address and prunes expired entries in the same pass; only a failed lock
// makes it fail.
Status withdraw_live_catalog(RootCoordination& coordination, const ManifestCatalog& catalog) {
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.catalog_lock_.lock());
  std::erase_if(coordination.live_catalogs_, [&](const std::weak_ptr<ManifestCatalog>& reference) {
    const std::shared_ptr<ManifestCatalog> live = reference.lock();
    return live == nullptr || live.get() == &catalog;
  });
  return ok_status();
}

// Example: validated generation 5 with live catalogs at 5 and 4 → not all current but all
// reachable, so the one at 4 is advanced to 5. A live catalog at 3, or generation 0 with any live
// catalog at another generation, is reported as corruption. With no live catalogs it passes.
Status check_catalog_against_live(RootCoordination& coordination, const ManifestCatalog& catalog) {
  const std::uint64_t generation = read_schema_generation(catalog);
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.catalog_lock_.lock());
  const std::vector<std::shared_ptr<ManifestCatalog>> live = coordination.live_catalogs_locked();
  bool all_current = true;
  bool all_reachable = true;
  for (const std::shared_ptr<ManifestCatalog>& other : live) {
    if (!catalogs_equal(*other, catalog)) {
      return EngineError::failed_precondition("the validated table catalog conflicts with a live database handle");
    }
    const std::uint64_t found = read_schema_generation(*other);
    all_current = all_current && found == generation;
    all_reachable = all_reachable && (found == generation || (generation != 0 && found == generation - 1));
  }
  if (all_current) return ok_status();
  if (generation == 0 || !all_reachable) {
    return EngineError::data_corruption("validated manifest generation conflicts with a live catalog");
  }
  for (const std::shared_ptr<ManifestCatalog>& other : live) {
    // Catalogs already at generation succeed too, since the advance accepts finding the target
    // generation.
    QV_RETURN_IF_ERROR(advance_in_memory_schema_generation(*other, generation - 1, generation));
  }
  return ok_status();
}

Result<CatalogRegistrationLock> require_exclusive_registration(RootCoordination& coordination,
                                                               const std::shared_ptr<ManifestCatalog>& own_catalog) {
  // The caller's pointer must be the only strong reference; this is checked before
  // live_catalogs_locked makes temporary copies.
  if (own_catalog.use_count() != 1) {
    return EngineError::failed_precondition("table registration requires one exclusively owned database handle");
  }
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.catalog_lock_.lock());
  const bool exclusive = [&] {
    const std::vector<std::shared_ptr<ManifestCatalog>> live = coordination.live_catalogs_locked();
    return live.size() == 1 && live.front() == own_catalog;
  }();
  if (!exclusive) {
    return EngineError::failed_precondition("table registration requires every other database handle to be closed");
  }
  // The guard moves into the returned lock, so catalog_lock_ stays held until
  // publish_registered_catalog consumes it.
  return CatalogRegistrationLock{std::move(held), &coordination};
}

Result<std::shared_ptr<ManifestCatalog>> publish_registered_catalog(CatalogRegistrationLock held_lock,
                                                                    const ManifestCatalog& own_catalog,
                                                                    ManifestCatalog new_catalog) {
  // Registration may change only the tables and the logical catalog; anything else is reported as
  // an internal error.
  const bool unchanged = new_catalog.routing_catalog == own_catalog.routing_catalog &&
                         new_catalog.allocation_owners == own_catalog.allocation_owners &&
                         read_schema_generation(new_catalog) == read_schema_generation(own_catalog);
  if (!unchanged) {
    return EngineError::internal(
        "table registration changed routing, allocation-owner, or schema-generation metadata");
  }
  auto shared = std::make_shared<ManifestCatalog>(std::move(new_catalog));
  // The whole live list becomes just the new catalog, dropping the old handle's entry while the
  // registration lock is still held.
  held_lock.coordination->live_catalogs_.assign(1, shared);
  return shared;
}

// Two passes, so nothing advances unless every live catalog is at from or to. Example from 7 to 8:
// catalogs at 7 and 8 are fine, and one at 6 fails the call with none changed.
Status publish_schema_generation(RootCoordination& coordination, std::uint64_t from, std::uint64_t to) {
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.catalog_lock_.lock());
  const std::vector<std::shared_ptr<ManifestCatalog>> live = coordination.live_catalogs_locked();
  for (const std::shared_ptr<ManifestCatalog>& catalog : live) {
    const std::uint64_t found = read_schema_generation(*catalog);
    if (found != from && found != to) {
      return EngineError::internal("cannot publish schema generation " + std::to_string(to) +
                                   "; a live catalog is at generation " + std::to_string(found));
    }
  }
  for (const std::shared_ptr<ManifestCatalog>& catalog : live) {
    QV_RETURN_IF_ERROR(advance_in_memory_schema_generation(*catalog, from, to));
  }
  return ok_status();
}

Status advance_in_memory_schema_generation(ManifestCatalog& catalog, std::uint64_t from, std::uint64_t to) {
  // Only single steps are allowed, and from at the maximum is rejected because from + 1 would
  // wrap.
  if (from == std::numeric_limits<std::uint64_t>::max() || to != from + 1) {
    return EngineError::internal("invalid in-memory schema-generation transition " + std::to_string(from) + " -> " +
                                 std::to_string(to));
  }
  std::uint64_t found = from;
  // Succeeds when advance succeeds or when found comes back equal to to, so repeating the same
  // step is harmless; otherwise found is reported as the catalog's generation.
  if (catalog.logical.schema.schema_generation.advance(found, to) || found == to) return ok_status();
  return EngineError::internal("cannot publish schema generation " + std::to_string(to) +
                               "; in-memory catalog is at generation " + std::to_string(found));
}

// Both values are replaced together under checksum_lock_; either may be empty.
Status record_schema_checksums(RootCoordination& coordination, std::optional<ApplicationSchemaFingerprint> committed,
                               std::optional<ApplicationSchemaFingerprint> target) {
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.checksum_lock_.lock());
  coordination.committed_fingerprint_ = committed;
  coordination.target_fingerprint_ = target;
  return ok_status();
}

Result<ApplicationSchemaFingerprint> trusted_schema_fingerprint(RootCoordination& coordination) {
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.checksum_lock_.lock());
  // Only the committed fingerprint counts as verified; an empty one is a failed precondition.
  if (!coordination.committed_fingerprint_) {
    return EngineError::failed_precondition("application schema has not completed integrity verification");
  }
  return *coordination.committed_fingerprint_;
}

// The target fingerprint is returned as stored, possibly empty.
Result<std::optional<ApplicationSchemaFingerprint>> read_schema_checksums(RootCoordination& coordination) {
  QV_ASSIGN_OR_RETURN(PoisonableMutex::Guard held, coordination.checksum_lock_.lock());
  return coordination.target_fingerprint_;
}

}  // namespace quorvel
