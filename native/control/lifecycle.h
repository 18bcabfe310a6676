// Lifecycle: one per engine: its state (running, draining, stopped), the number of
// operations in flight and the outcome of a completed shutdown. Shared by the engine, every
// live OperationLease and close's final task. mutex_ is a plain mutex (a failure elsewhere
// never makes the record unusable) guarding the four fields; it is held only for short
// sections, never across a wait, and drained_ is signalled while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "runtime/notify.h"

namespace quorvel {

enum class LifecycleState : std::uint8_t { Running = 0, Draining = 1, Stopped = 2 };
enum class DrainResult : std::uint8_t { Drained, TimedOut };

class Lifecycle;

// One unit of a lifecycle's in-flight count. Move-only; releasing it (or destroying it)
// gives the unit back exactly once, on any thread.
class OperationLease {
 public:
  OperationLease(OperationLease&&) noexcept = default;
  OperationLease& operator=(OperationLease&& other) noexcept;
  OperationLease(const OperationLease&) = delete;
  OperationLease& operator=(const OperationLease&) = delete;
  ~OperationLease() { release(); }

  // release_operation_lease.
  void release() noexcept;
  bool holds() const noexcept { return lifecycle_ != nullptr; }

 private:
  friend Result<OperationLease> admit_engine_operation(const std::shared_ptr<Lifecycle>& lifecycle);
  explicit OperationLease(std::shared_ptr<Lifecycle> lifecycle) noexcept : lifecycle_(std::move(lifecycle)) {}
  std::shared_ptr<Lifecycle> lifecycle_;
};

// A lease while the engine runs; ShuttingDown once it is draining or stopped.
Result<OperationLease> admit_engine_operation(const std::shared_ptr<Lifecycle>& lifecycle);

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  LifecycleState state() const;
  // Running becomes Draining (waking the drain waiters); returns the state after the call.
  LifecycleState begin_draining();
  // Drained once no more than `left_out` leases are left, TimedOut when the grace period
  // passes first. The count is always examined before the timer, so a count already low
  // enough reports Drained. `left_out` counts leases that cannot end before the caller
  // returns: those of requests suspended beneath it on its own thread.
  DrainResult wait_operations_drained(std::chrono::nanoseconds grace, std::uint64_t left_out = 0);
  // State Stopped, the forced flag stored as the outcome, waiters woken.
  void finish_shutdown(bool forced);
  // The forced flag of the completed shutdown; none before finish_shutdown.
  std::optional<bool> stored_shutdown_outcome() const;
  void mark_shutdown_forced();
  bool shutdown_was_forced() const;

 private:
  friend class OperationLease;
  friend Result<OperationLease> admit_engine_operation(const std::shared_ptr<Lifecycle>& lifecycle);
  void release_one() noexcept;

  Notify drained_;
  mutable std::mutex mutex_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t drain_target_ = 0;  // the count the drain in progress waits for; wakes at or below it
  LifecycleState state_ = LifecycleState::Running;
  std::optional<bool> stored_outcome_;
  bool forced_ = false;
};

}  // namespace quorvel
