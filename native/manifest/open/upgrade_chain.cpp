/*
 * Finds chain entries by linear scan, returning the first entry whose to-version or from-version
 * equals `version`, or null when none does.
 */
#include "manifest/open/upgrade_chain.h"

namespace quorvel {

// The uint32 `to_version` is widened to int64 for the comparison, so a negative `version` never
// matches.
const ManifestMigration* migration_to(std::span<const ManifestMigration> chain, std::int64_t version) noexcept {
  for (const ManifestMigration& migration : chain) {
    if (migration.to_version == version) return &migration;
  }
  return nullptr;
}

const ManifestMigration* migration_from(std::span<const ManifestMigration> chain, std::uint32_t version) noexcept {
  for (const ManifestMigration& migration : chain) {
    if (migration.from_version == version) return &migration;
  }
  return nullptr;
}

}  // namespace quorvel
