/*
 * Derives the table-provisioning identity by feeding a fixed layout into one BLAKE3 hasher. The
 * layout is the domain, a format number, the shard count, the committed schema digest, the
 * declaration count, then each declaration's fields in the order given. Optional fields are
 * written only behind a presence flag. Declarations that differ only in a field their placement or
 * policy does not use therefore hash the same.
 */
#include "manifest/identities/provisioning_identity.h"

#include "common/domains.h"
#include "manifest/identities/identity_stream.h"

namespace quorvel {

using identity_stream::absorb_le;
using identity_stream::absorb_presence;
using identity_stream::absorb_text;

Digest table_provisioning_identity(std::span<const TableDeclaration> declarations,
                                   std::uint16_t shard_count, const Digest& committed_schema_digest) {
  Blake3Hasher hasher;
  hasher.update_domain(domains::kTableProvisioningV1);
  absorb_le<std::uint32_t>(hasher, 1);
  absorb_le<std::uint16_t>(hasher, shard_count);
  hasher.update(committed_schema_digest);
  // Writing the count up front keeps declaration boundaries unambiguous in the stream.
  absorb_le<std::uint64_t>(hasher, declarations.size());
  for (const TableDeclaration& declaration : declarations) {
    absorb_le<std::uint64_t>(hasher, declaration.database_id);
    absorb_text(hasher, declaration.table_name);
    absorb_le<std::uint64_t>(hasher, static_cast<std::uint8_t>(declaration.placement.kind));
    const bool sharded = declaration.placement.is_sharded();
    absorb_presence(hasher, sharded);
    if (sharded) absorb_text(hasher, declaration.placement.shard_key_column);
    absorb_presence(hasher, sharded);
    if (sharded) {
      // The type code is written plus one, so a stored code of 0 hashes as 1.
      absorb_le<std::uint64_t>(hasher,
                               static_cast<std::uint8_t>(declaration.placement.shard_key_type) + 1);
    }
    absorb_le<std::uint64_t>(hasher, static_cast<std::uint8_t>(declaration.generated_id_policy));
    const bool generated = declaration.generated_id_policy != GeneratedIdPolicy::None;
    absorb_presence(hasher, generated);
    if (generated) absorb_text(hasher, declaration.generated_column);
    absorb_presence(hasher, generated);
    if (generated) absorb_le<std::uint64_t>(hasher, 1);  // generated encoding version
  }
  return hasher.finalize();
}

}  // namespace quorvel
