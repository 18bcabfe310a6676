// Manifest table forms that later versions replaced: the version-1 key/value table, the
// downgrade fence of each version, and the first forms of the schema catalog, the
// generated-ID policies and the allocation owners. Static data, no locking.
#pragma once

#include <cstdint>

#include "manifest/format/table_form.h"

namespace quorvel {

extern const ManifestTableForm kLegacyMetadataTable;     // version 1 key/value, not STRICT
extern const ManifestTableForm kSchemaCatalogV4Table;    // versions 4 and 5
extern const ManifestTableForm kGeneratedIdsV9Table;     // version 9
extern const ManifestTableForm kAllocationOwnersV9Table;  // version 9

// quorvel_metadata as the downgrade fence written by `version` (2 to 12): the CHECK reads
// requires_manifest_version >= version. Throws InvariantFailure outside 2..12.
const ManifestTableForm& downgrade_fence_table(std::uint32_t version);

}  // namespace quorvel
