// FairSemaphore: a counting semaphore that serves waiters strictly in arrival order and
// hands a released permit directly to the first waiter (nobody can barge past the queue),
// with interruptible acquires and a closed flag. Shared-owned through create(); every
// Permit keeps it alive and may be released on any thread. mutex_ guards the free count,
// the waiter queue and each queued waiter's state; grants unpark the waiter under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/engine_error.h"
#include "runtime/parker.h"

namespace quorvel {

class FairSemaphore : public std::enable_shared_from_this<FairSemaphore> {
 public:
  static std::shared_ptr<FairSemaphore> create(std::size_t permits);
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // One held permit. Move-only; releasing it (or destroying it) gives the permit back once.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() noexcept;
    bool holds() const noexcept { return semaphore_ != nullptr; }

   private:
    friend class FairSemaphore;
    explicit Permit(std::shared_ptr<FairSemaphore> semaphore) noexcept
        : semaphore_(std::move(semaphore)) {}
    std::shared_ptr<FairSemaphore> semaphore_;
  };

  // One acquire in the queue, as a step: it queues when built and completes when granted a
  // permit or when the semaphore is closed. Destroying it unfinished leaves the queue; a
  // permit granted to it but never taken passes on to the next waiter. One served when
  // built never entered the queue, so nobody else touches it and it needs no lock after.
  class Acquire {
   public:
    Acquire(std::shared_ptr<FairSemaphore> semaphore, Parker& parker);
    Acquire(const Acquire&) = delete;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire();

    bool poll();
    // Once poll() is true: the permit, or none when the semaphore was closed.
    std::optional<Permit> take();

   private:
    friend class FairSemaphore;
    enum class State : std::uint8_t { Waiting, Granted, Closed, Taken };
    std::shared_ptr<FairSemaphore> semaphore_;
    Parker* parker_;
    Acquire* prev_ = nullptr;
    Acquire* next_ = nullptr;
    State state_ = State::Waiting;
    bool queued_ = false;
  };

  struct TryAcquire {
    std::optional<Permit> permit;
    bool closed = false;  // without a permit: false when every permit was taken
  };

  // Never waits; fails while others wait, even if a permit is being handed over.
  TryAcquire try_acquire();
  // Waits plainly; none when the semaphore is closed.
  std::optional<Permit> acquire();
  // Refuses every waiter and every later acquire; held permits stay valid.
  void close() noexcept;
  bool is_closed() const;
  std::size_t available_permits() const;

 private:
  explicit FairSemaphore(std::size_t permits) : available_(permits) {}
  void release_one() noexcept;

  mutable std::mutex mutex_;
  std::size_t available_;  // > 0 only while nobody waits
  Acquire* head_ = nullptr;
  Acquire* tail_ = nullptr;
  bool closed_ = false;
};

// The source of an error that reports a closed semaphore.
std::shared_ptr<const ErrorSource> semaphore_closed_error();

}  // namespace quorvel
