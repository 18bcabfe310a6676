// Test fixture for the manifest validators: the writers' fixture plus validation of the
// manifest inside one transaction, as classification runs it.
#pragma once

#include "manifest/manifest_validators.h"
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

inline constexpr ManifestValidator kValidators[] = {
    validate_manifest_v2,  validate_manifest_v3,  validate_manifest_v4, validate_manifest_v5,
    validate_manifest_v6,  validate_manifest_v7,  validate_manifest_v8, validate_manifest_v9,
    validate_manifest_v10, validate_manifest_v11, validate_manifest_v12};

inline ManifestValidator validator_of(std::uint32_t version) { return kValidators[version - 2]; }

}  // namespace quorvel::test_support
