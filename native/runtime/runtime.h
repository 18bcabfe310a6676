// Runtime: the threads of one database, owned by the Python Database's shared core and
// shared by its sessions; the engine never builds one. Blocking threads (up to 512) run
// SQLite work; task threads run scatter coordinators and shard tasks. Both pools are
// elastic and name their threads "quorvel-python"; they are separate so tasks waiting for
// blocking work can never take the threads that work needs. Thread-safe. Jobs never own
// the runtime: dropping it waits for running jobs, and a job cannot wait for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>

#include "runtime/elastic_thread_pool.h"
#include "runtime/join_handle.h"

namespace quorvel {

inline constexpr char kRuntimeThreadName[] = "quorvel-python";
inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr std::chrono::seconds kRuntimeThreadKeepAlive{10};

// Packages `work` (returning a non-void T) for a pool; the handle gets its result.
template <typename F>
auto package_job(F work) -> std::pair<JoinHandle<std::invoke_result_t<F&>>, Job> {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a spawned job returns a value (use Status for none)");
  auto packaged = std::make_shared<PackagedJob<T, F>>(std::move(work));
  JoinHandle<T> handle(packaged);
  return {std::move(handle), Job(std::shared_ptr<Job::Body>(std::move(packaged)))};
}

class Runtime {
 public:
  Runtime()
      : blocking_(kRuntimeThreadName, kMaxBlockingThreads, kRuntimeThreadKeepAlive),
        tasks_(kRuntimeThreadName, std::numeric_limits<std::size_t>::max(), kRuntimeThreadKeepAlive) {}

  // Runs `work` on a blocking thread.
  template <typename F>
  auto spawn_blocking(F work) {
    auto [handle, job] = package_job(std::move(work));
    blocking_.submit(std::move(job));
    return std::move(handle);
  }

  // Runs `work` on a task thread.
  template <typename F>
  auto spawn(F work) {
    auto [handle, job] = package_job(std::move(work));
    tasks_.submit(std::move(job));
    return std::move(handle);
  }

  ElasticThreadPool& task_threads() noexcept { return tasks_; }

 private:
  // Destroyed in reverse: tasks first, since they may wait for blocking work.
  ElasticThreadPool blocking_;
  ElasticThreadPool tasks_;
};

}  // namespace quorvel
