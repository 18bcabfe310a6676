/*
 * Counts a root coordination's uses: each RootUse built with a coordination raises uses_ once, and
 * end(), reached by move-assignment or destruction, lowers it once.
 */
#include "storage/root_use.h"

#include "storage/root_coordination.h"

namespace quorvel {

RootUse::RootUse(std::shared_ptr<RootCoordination> coordination) noexcept : coordination_(std::move(coordination)) {
  if (coordination_ != nullptr) coordination_->uses_.fetch_add(1, std::memory_order_acq_rel);
}

RootUse& RootUse::operator=(RootUse&& other) noexcept {
  if (this != &other) {
    end();
    coordination_ = std::move(other.coordination_);
  }
  return *this;
}

void RootUse::end() noexcept {
  if (coordination_ == nullptr) return;
  coordination_->uses_.fetch_sub(1, std::memory_order_acq_rel);
  // Dropping the pointer makes any later end() call do nothing.
  coordination_.reset();
}

}  // namespace quorvel
