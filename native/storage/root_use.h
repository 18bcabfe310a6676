// RootUse: one reason for a storage root to count as open in this process when it forks:
// an open in progress, an engine not yet stopped, or a pooled SQLite connection into the
// root's files. A child of fork() refuses the roots that had a use at the fork. Each use
// raises its coordination's count once and lowers it once, by end() or destruction; a
// use is owned by one holder at a time (shared holders share it through a shared_ptr).
#pragma once

#include <memory>

namespace quorvel {

class RootCoordination;

class RootUse {
 public:
  // No use: ending it does nothing.
  RootUse() noexcept = default;
  explicit RootUse(std::shared_ptr<RootCoordination> coordination) noexcept;
  RootUse(RootUse&& other) noexcept = default;
  RootUse& operator=(RootUse&& other) noexcept;
  RootUse(const RootUse&) = delete;
  RootUse& operator=(const RootUse&) = delete;
  ~RootUse() { end(); }

  // Lowers the count; later calls do nothing.
  void end() noexcept;

  const std::shared_ptr<RootCoordination>& coordination() const noexcept { return coordination_; }

 private:
  std::shared_ptr<RootCoordination> coordination_;
};

}  // namespace quorvel
