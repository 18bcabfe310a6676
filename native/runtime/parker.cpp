#include "runtime/parker.h"

namespace quorvel {

void Parker::unpark() noexcept {
  std::lock_guard lock(mutex_);
  notified_ = true;
  wake_.notify_one();
}

void Parker::park_until(const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  if (!notified_) {
    std::chrono::nanoseconds budget = deadline.wait_budget();
    if (budget > std::chrono::nanoseconds::zero()) {
      wake_.wait_for(lock, budget, [this] { return notified_; });
    }
  }
  notified_ = false;
}

}  // namespace quorvel
