// TaskSet<T>: tasks on the runtime's task threads whose results come back in the order the
// tasks end; a task that threw or never ran comes back as a JoinFailure. Dropping the set
// cancels its abort token (each task watches it) and waits until every task has ended.
// Owned and used by one thread; the completion queue shared with the tasks is guarded by
// Completions::mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/invariant.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"

namespace quorvel {

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime, CancellationToken abort = CancellationToken())
      : runtime_(runtime), abort_(std::move(abort)), completions_(std::make_shared<Completions>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    abort_.cancel();
    std::unique_lock lock(completions_->mutex);
    completions_->ended.wait(lock, [this] { return completions_->running == 0; });
  }

  // The token cancelled when the set is dropped; tasks include it in their watch.
  const CancellationToken& abort_token() const noexcept { return abort_; }

  template <typename F>
  void spawn(F work) {
    {
      std::lock_guard lock(completions_->mutex);
      ++completions_->running;
    }
    ++outstanding_;
    runtime_.task_threads().submit(Job(DeliveringTask<T, F, Completions>(std::move(work), completions_)));
  }

  // Tasks spawned whose results were not taken yet.
  std::size_t size() const noexcept { return outstanding_; }
  bool empty() const noexcept { return outstanding_ == 0; }

  // Waits for the next task to end.
  JoinResult<T> next() {
    if (outstanding_ == 0) throw InvariantFailure("a task set is asked for a result it does not owe");
    std::unique_lock lock(completions_->mutex);
    completions_->ended.wait(lock, [this] { return !completions_->done.empty(); });
    JoinResult<T> result = std::move(completions_->done.front());
    completions_->done.pop_front();
    --outstanding_;
    return result;
  }

 private:
  struct Completions {
    void deliver(JoinResult<T> result) noexcept {
      std::lock_guard lock(mutex);
      done.push_back(std::move(result));
      --running;
      ended.notify_all();
    }
    std::mutex mutex;
    std::condition_variable ended;
    std::deque<JoinResult<T>> done;
    std::size_t running = 0;
  };

  Runtime& runtime_;
  CancellationToken abort_;
  std::shared_ptr<Completions> completions_;
  std::size_t outstanding_ = 0;
};

}  // namespace quorvel
