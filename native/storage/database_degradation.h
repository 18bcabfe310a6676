// Marking a database degraded after damage was found in shard work: the root's gate refuses
// every further operation at once, and the manifest records Degraded on a best-effort basis
// (no wait for a busy manifest, every failure dropped). Callable from any thread; it holds no
// lock while it writes the manifest.
#pragma once

#include "storage/storage_root.h"

namespace quorvel {

// Never fails. The manifest write uses the handle's layout, which after the open is the
// Ready layout the manifest holds, so its compare-and-set matches.
void mark_database_degraded(const StorageRoot& root) noexcept;

}  // namespace quorvel
