#include "runtime/join_handle.h"

namespace quorvel {

namespace {

// Built before any job runs, so reporting a failure never needs memory; never destroyed, since
// pool threads may still report one while the process exits.
const JoinFailure& kFailureWithoutMemory = *new JoinFailure("task failed and its failure could not be recorded");

std::shared_ptr<const JoinFailure> static_failure() noexcept {
  // Aliasing an empty owner: no control block, no allocation.
  return std::shared_ptr<const JoinFailure>(std::shared_ptr<const JoinFailure>(), &kFailureWithoutMemory);
}

}  // namespace

std::shared_ptr<const JoinFailure> job_threw_failure(const std::exception* error) noexcept {
  try {
    if (error == nullptr) return std::make_shared<const JoinFailure>("task failed with an unknown exception");
    return std::make_shared<const JoinFailure>(std::string("task failed: ") + error->what());
  } catch (...) {
    return static_failure();
  }
}

std::shared_ptr<const JoinFailure> job_dropped_failure() noexcept {
  try {
    return std::make_shared<const JoinFailure>("task was cancelled before it ran");
  } catch (...) {
    return static_failure();
  }
}

}  // namespace quorvel
