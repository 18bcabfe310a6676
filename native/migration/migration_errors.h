// Error constructors shared by the migration task, driver, preflight and completion: the
// per-shard phase failure, the refusal of a handle whose catalog another handle or process
// has migrated past, and the interruption check between steps. Pure functions apart from the
// interruption check, which records an elapsed deadline in the request's control.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "control/request_control.h"

namespace quorvel {

// `kind` "schema migration {phase} failed on shard {shard}", without a source: the shard
// step's own message is dropped.
EngineError shard_phase_error(ErrorKind kind, std::string_view phase, std::uint16_t shard);

// FailedPrecondition: this handle's catalog is at `loaded` while the manifest has committed
// `committed`; the database must be reopened, nothing is damaged.
EngineError catalog_behind_manifest_error(std::uint64_t loaded, std::uint64_t committed);

// The interruption error of an outcome already recorded (a passed deadline is recorded
// first); success without a control or without an outcome.
Status check_request_not_interrupted(const std::shared_ptr<RequestControl>& control);

}  // namespace quorvel
