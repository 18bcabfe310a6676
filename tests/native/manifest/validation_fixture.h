// Test fixture for the manifest validators: the writers' fixture plus validation of the
// manifest inside one transaction, as classification runs it.
#pragma once

#include "manifest/open/upgrade_chain.h"
#include "manifest/open/validators.h"
#include "schema_fixture.h"

namespace quorvel::test_support {

class ValidationFixture : public SchemaFixture {
 protected:
  // Reads the inventory and runs `validator` inside one transaction, as classification does.
  Result<ValidatedManifest> validate(ManifestValidator validator, std::uint16_t shard_count = 4) {
    exec("BEGIN");
    Result<ValidatedManifest> result = [&]() -> Result<ValidatedManifest> {
      QV_ASSIGN_OR_RETURN(ManifestObjectInventory inventory, inventory_manifest_objects(db()));
      return validator(db(), shard_count, inventory);
    }();
    exec("ROLLBACK");
    return result;
  }
};

// The validator of `version` (2 to 12), from the upgrade chain.
inline ManifestValidator validator_of(std::uint32_t version) {
  return migration_to(kManifestMigrations, version)->validator;
}

}  // namespace quorvel::test_support
