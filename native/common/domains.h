// Domain strings absorbed (with their closing NUL) at the start of each BLAKE3 identity.
#pragma once

#include <string_view>

namespace quorvel::domains {

// Each semantic-root version has its own domain, so the same fields hashed under v1 and under v2
// give different digests.
inline constexpr std::string_view kManifestSemanticRootV1 = "quorvel.manifest.semantic-root.v1";
inline constexpr std::string_view kManifestSemanticRootV2 = "quorvel.manifest.semantic-root.v2";
inline constexpr std::string_view kManifestSemanticRootV3 = "quorvel.manifest.semantic-root.v3";
inline constexpr std::string_view kManifestSemanticRootV4 = "quorvel.manifest.semantic-root.v4";
inline constexpr std::string_view kManifestSemanticRootV5 = "quorvel.manifest.semantic-root.v5";
// Schema, provisioning and generated-DDL identities also get their own domains, which keeps their
// digests apart from the manifest roots and from each other.
inline constexpr std::string_view kShardApplicationSchemaV1 = "quorvel.shard.application-schema.v1";
inline constexpr std::string_view kTableProvisioningV1 = "quorvel.table-provisioning.v1";
inline constexpr std::string_view kGeneratedTableDdlV1 = "quorvel.generated-table-ddl.v1";

}  // namespace quorvel::domains
