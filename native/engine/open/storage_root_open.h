// Opening a database directory end to end: root and shards directory, manifest open and
// upgrade, interrupted migrations and table registrations finished, shard files, integrity
// state and root registration. The open runs on one blocking thread and holds the root's
// schema gate exclusively from start to end. Other processes are not held off: when another
// process's migration moves the manifest while the open checks shards, the open starts again
// from the manifest load rather than take the move for damage.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "control/suspended_requests.h"
#include "runtime/cancellation_token.h"
#include "storage/storage_root.h"

namespace quorvel {

// What may end an open early, both given by the caller that runs it on a blocking thread.
struct StorageOpenWatch {
  // Ends the wait for the operations admitted on the root (Cancelled), the one wait of an
  // open without a bound, which then leaves the gate as it found it.
  CancellationToken cancel = CancellationToken::never_cancelled();
  // What the requests suspended beneath the caller hold (a caller inside a signal handler):
  // one of them holds an admission on the root, so that wait would never end, and the open
  // fails at once with FailedPrecondition kWouldWaitForSuspended before it takes the gate.
  HeldBeneath held_beneath;
};

// Creates or opens the root at `path` with `shard_count` shards, finishing interrupted
// durable work first. Blocks: run it on a blocking thread. Busy "an application-schema
// migration is already in progress" when other processes' migrations kept moving the manifest.
Result<StorageRoot> open_storage_root(std::string path, std::uint16_t shard_count,
                                      const StorageOpenWatch& watch = {});

}  // namespace quorvel
