// JoinHandle<T>: the waiting side of one spawned job: the job's value, or a JoinFailure when
// the job threw or was destroyed without running. A packaged job releases everything it
// captured before it delivers, so a waiter that sees the result sees those releases done.
// JoinState's mutex guards the registered waiter's Parker, and the result slot until the
// delivered flag is set. Delivery sets that flag before it notifies the waiter, so a woken
// waiter finds the result without the lock; it sets the released flag once done with the
// Parker, and makes the wake-up system call, if one is due, after the lock is released (see
// Parker::notify). One consumer per handle.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/engine_error.h"
#include "common/invariant.h"
#include "runtime/job.h"
#include "runtime/parker.h"

namespace quorvel {

// The runtime's report that a job ended abnormally; the source of the engine's task errors.
class JoinFailure final : public ErrorSource {
 public:
  explicit JoinFailure(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override { return "JoinFailure { message: " + debug_quote(message_) + " }"; }

 private:
  std::string message_;
};

// A failure for a job that threw (with the exception's text) or never ran. Never throws:
// without memory it falls back to a shared static failure.
std::shared_ptr<const JoinFailure> job_threw_failure(const std::exception* error) noexcept;
std::shared_ptr<const JoinFailure> job_dropped_failure() noexcept;

template <typename T>
class JoinResult {
 public:
  JoinResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static JoinResult failed(std::shared_ptr<const JoinFailure> failure) noexcept {
    return JoinResult(std::move(failure));
  }

  bool ok() const noexcept { return state_.index() == 0; }
  T& value() & { check_value(); return std::get<0>(state_); }
  T&& value() && { check_value(); return std::get<0>(std::move(state_)); }
  const std::shared_ptr<const JoinFailure>& failure() const {
    if (ok()) throw InvariantFailure("join failure read from a finished job");
    return std::get<1>(state_);
  }

 private:
  explicit JoinResult(std::shared_ptr<const JoinFailure> failure) noexcept
      : state_(std::in_place_index<1>, std::move(failure)) {}
  void check_value() const {
    if (!ok()) throw InvariantFailure("join value read from a failed job");
  }
  std::variant<T, std::shared_ptr<const JoinFailure>> state_;
};

// Runs `work`, turning any exception into a JoinFailure.
template <typename T, typename F>
JoinResult<T> run_catching(F& work) noexcept {
  try {
    return JoinResult<T>(work());
  } catch (const std::exception& error) {
    return JoinResult<T>::failed(job_threw_failure(&error));
  } catch (...) {
    return JoinResult<T>::failed(job_threw_failure(nullptr));
  }
}

// Runs `work` once, turns any exception into a JoinFailure, destroys `work` (and what it
// captured), then delivers to the sink. Destroyed without running, it delivers a failure.
// Sink: anything with `void deliver(JoinResult<T>) noexcept`.
template <typename T, typename F, typename Sink>
class DeliveringTask {
 public:
  DeliveringTask(F work, std::shared_ptr<Sink> sink) : work_(std::move(work)), sink_(std::move(sink)) {}
  DeliveringTask(DeliveringTask&& other) noexcept
      : work_(std::move(other.work_)), sink_(std::move(other.sink_)) {}
  DeliveringTask& operator=(DeliveringTask&&) = delete;
  ~DeliveringTask() {
    if (sink_ == nullptr) return;
    work_.reset();
    sink_->deliver(JoinResult<T>::failed(job_dropped_failure()));
  }

  void operator()() noexcept {
    JoinResult<T> result = run_catching<T>(*work_);
    work_.reset();
    std::shared_ptr<Sink> sink = std::move(sink_);
    sink->deliver(std::move(result));
  }

 private:
  std::optional<F> work_;
  std::shared_ptr<Sink> sink_;
};

template <typename T>
class JoinState {
 public:
  void deliver(JoinResult<T> result) noexcept {
    Parker::PendingWake wake;
    {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(result));
      // Past this store the job no longer touches the result.
      delivered_.store(true, std::memory_order_release);
      if (waiter_ != nullptr) wake = waiter_->notify();
      // Past this store the job no longer touches the waiter's Parker.
      released_.store(true, std::memory_order_release);
    }
    wake.wake();
  }

 private:
  template <typename>
  friend class JoinHandle;
  bool delivered() const noexcept { return delivered_.load(std::memory_order_acquire); }
  bool released() const noexcept { return released_.load(std::memory_order_acquire); }

  std::mutex mutex_;
  std::optional<JoinResult<T>> result_;
  Parker* waiter_ = nullptr;
  std::atomic<bool> delivered_{false};
  std::atomic<bool> released_{false};
};

// A job and the slot its JoinHandle reads, in one allocation. Runs `work` once as
// DeliveringTask does (`work` is destroyed before the result is delivered); abandoned
// unrun, it destroys `work` and delivers a failure.
template <typename T, typename F>
class PackagedJob final : public JoinState<T>, public Job::Body {
 public:
  explicit PackagedJob(F work) : work_(std::move(work)) {}

  void run() noexcept override {
    JoinResult<T> result = run_catching<T>(*work_);
    work_.reset();
    this->deliver(std::move(result));
  }
  void abandon() noexcept override {
    work_.reset();
    this->deliver(JoinResult<T>::failed(job_dropped_failure()));
  }

 private:
  std::optional<F> work_;
};

template <typename T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<JoinState<T>> state) noexcept : state_(std::move(state)) {}

  // Waiting for the job as a step: registered on the parker while it exists.
  class Wait {
   public:
    Wait(JoinHandle& handle, Parker& parker) : state_(*handle.state_) {
      std::lock_guard lock(state_.mutex_);
      state_.waiter_ = &parker;
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() {
      if (state_.released()) return;  // the delivery is done with the Parker
      std::lock_guard lock(state_.mutex_);
      state_.waiter_ = nullptr;
    }

    // Needs no lock: the notification that makes the waiter poll again comes after the flag.
    bool poll() { return state_.delivered(); }
    // Once poll() is true; the result is taken out, once.
    JoinResult<T> take() {
      if (!state_.delivered() || !state_.result_) {
        throw InvariantFailure("a job result is taken once, after it arrived");
      }
      JoinResult<T> result = std::move(*state_.result_);
      state_.result_.reset();
      return result;
    }

   private:
    JoinState<T>& state_;
  };

  // Waits plainly for the job to end.
  JoinResult<T> join() {
    Parker parker;
    Wait wait(*this, parker);
    park_until_ready(parker, wait);
    return wait.take();
  }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

}  // namespace quorvel
