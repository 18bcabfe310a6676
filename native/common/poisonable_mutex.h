// PoisonableMutex: a mutex that remembers a failure inside it. A guard released while an
// exception unwinds (std::uncaught_exceptions() rose since the lock was taken) marks the
// mutex poisoned for good, and lock() then reports the Internal error that names the lock.
// Locks that are used whatever happened (lifecycle, request control, schema gate) are plain
// mutexes instead. The name is fixed at construction.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace quorvel {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonableMutex {
 public:
  // `name` completes "{name} is poisoned: ...", e.g. "root schema coordination registry".
  explicit PoisonableMutex(std::string name) : name_(std::move(name)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), unwinding_at_lock_(other.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mutex_ == nullptr) return;
      if (std::uncaught_exceptions() > unwinding_at_lock_) mutex_->poisoned_.store(true, std::memory_order_relaxed);
      mutex_->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& mutex) noexcept
        : mutex_(&mutex), unwinding_at_lock_(std::uncaught_exceptions()) {}
    PoisonableMutex* mutex_;
    int unwinding_at_lock_;
  };

  // The lock, or Internal "{name} is poisoned: poisoned lock: another task failed inside"
  // (the lock is not held then).
  Result<Guard> lock() {
    mutex_.lock();
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_relaxed)) {
      return EngineError::internal(name_ + " is poisoned: " + std::string(kPoisonedLockText));
    }
    return guard;
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  // Written and read under mutex_; atomic so is_poisoned() may look without the lock.
  std::atomic<bool> poisoned_ = false;
  std::string name_;
};

}  // namespace quorvel
