// AsyncMutex<T>: a value behind a FairSemaphore of one permit, so lockers queue in arrival
// order, a queued lock can be interrupted, and a guard may be released on another thread
// than the one that locked (a std::mutex allows neither). Shared-owned through create();
// every guard keeps the mutex and its value alive. The value is reached only through a guard.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/invariant.h"
#include "runtime/fair_semaphore.h"

namespace quorvel {

template <typename T>
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex<T>> {
 public:
  template <typename... Args>
  static std::shared_ptr<AsyncMutex> create(Args&&... args) {
    return std::shared_ptr<AsyncMutex>(new AsyncMutex(std::forward<Args>(args)...));
  }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The held lock. Move-only; releasing or destroying it unlocks, on any thread.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        permit_ = std::move(other.permit_);
        mutex_ = std::move(other.mutex_);
      }
      return *this;
    }
    ~Guard() { release(); }

    T& operator*() const noexcept { return mutex_->value_; }
    T* operator->() const noexcept { return &mutex_->value_; }
    bool holds() const noexcept { return permit_.holds(); }
    void release() noexcept {
      permit_.release();
      mutex_.reset();
    }

   private:
    friend class AsyncMutex;
    Guard(std::shared_ptr<AsyncMutex> mutex, FairSemaphore::Permit permit) noexcept
        : permit_(std::move(permit)), mutex_(std::move(mutex)) {}
    FairSemaphore::Permit permit_;
    std::shared_ptr<AsyncMutex> mutex_;
  };

  // One queued lock as a step (see FairSemaphore::Acquire).
  class Lock {
   public:
    Lock(std::shared_ptr<AsyncMutex> mutex, Parker& parker)
        : acquire_(mutex->semaphore_, parker), mutex_(std::move(mutex)) {}
    bool poll() { return acquire_.poll(); }
    Guard take() { return Guard(mutex_, unwrap(acquire_.take())); }

   private:
    FairSemaphore::Acquire acquire_;
    std::shared_ptr<AsyncMutex> mutex_;
  };

  Guard lock() { return Guard(this->shared_from_this(), unwrap(semaphore_->acquire())); }
  std::optional<Guard> try_lock() {
    FairSemaphore::TryAcquire attempt = semaphore_->try_acquire();
    if (!attempt.permit) return std::nullopt;
    return Guard(this->shared_from_this(), std::move(*attempt.permit));
  }

 private:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args)
      : semaphore_(FairSemaphore::create(1)), value_(std::forward<Args>(args)...) {}

  // The semaphore of a mutex is never closed.
  static FairSemaphore::Permit unwrap(std::optional<FairSemaphore::Permit> permit) {
    if (!permit) throw InvariantFailure("an async mutex semaphore is never closed");
    return std::move(*permit);
  }

  std::shared_ptr<FairSemaphore> semaphore_;
  T value_;
};

}  // namespace quorvel
