/*
 * Builds the errors that migration stages return and converts a request's recorded outcome into a
 * Status.
 */
#include "migration/migration_errors.h"

#include <string>

namespace quorvel {

EngineError shard_phase_error(ErrorKind kind, std::string_view phase, std::uint16_t shard) {
  return EngineError(kind, "schema migration " + std::string(phase) + " failed on shard " + std::to_string(shard));
}

EngineError catalog_behind_manifest_error(std::uint64_t loaded, std::uint64_t committed) {
  return EngineError::failed_precondition("this handle's schema generation " + std::to_string(loaded) +
                                          " is behind the manifest's generation " + std::to_string(committed) +
                                          "; reopen the database");
}

Status check_request_not_interrupted(const std::shared_ptr<RequestControl>& control) {
  // Without a control, as when an open finishes a migration, nothing can interrupt the run.
  if (control == nullptr) return ok_status();
  const RequestOutcome outcome = request_outcome(*control);
  if (outcome == RequestOutcome::None) return ok_status();
  return interruption_error(outcome);
}

}  // namespace quorvel
