#include "engine/scatter_query.h"

#include <optional>
#include <utility>

#include "control/blocking_engine_pool.h"
#include "control/blocking_task.h"
#include "control/request_context.h"
#include "engine/scatter_merge.h"
#include "runtime/task_set.h"
#include "sqlite/scatter_shard_read.h"
#include "storage/request_job.h"

namespace quorvel {

namespace {

// What one shard task needs; the shared parts are new references, nothing is copied.
struct ScatterShardTask {
  ShardIndex shard = 0;
  ConnectionOwner owner;
  HeldBeneath held_beneath;
  Deadline deadline;
  std::shared_ptr<const Engine> engine;
  std::shared_ptr<const std::string> sql;
  std::shared_ptr<const std::vector<SqlValue>> params;
  CancellationToken scatter_token;
  ScatterReadShare share;
};

struct ScatterShardOutcome {
  ShardIndex shard = 0;
  Result<ResultSet> result;
};

// Checkout, blocking permit and the last check, each under the shard's own control and a
// watch of the scatter token, the engine token and the deadline; then the read as a
// blocking job, joined by the controlled-join rule. The checkout and the permit refuse what
// would wait for a request suspended beneath the scatter's caller, as on the caller's thread.
Result<ResultSet> read_scatter_shard(Runtime& runtime, ScatterShardTask& task,
                                     const std::shared_ptr<RequestControl>& control) {
  const Engine& engine = *task.engine;
  const RequestWatch watch{task.deadline, task.scatter_token, engine.engine_token};
  Result<ConnectionLease> lease = run_under_control(*control, watch, [&](Parker& parker) {
    return ShardConnectionAcquire(engine.shard_pools, task.shard, task.owner, parker, task.held_beneath);
  });
  if (!lease.ok()) return std::move(lease).error();
  Result<BlockingPermit> permit = acquire_blocking_permit(*engine.blocking_pool, *control, watch, task.held_beneath);
  if (!permit.ok()) return std::move(permit).error();
  QV_RETURN_IF_ERROR(check_request_before_start(*control, watch));
  ScatterShardJob job{std::move(lease).value(), control, std::move(task.sql), std::move(task.params),
                      std::move(task.share), std::move(permit).value()};
  auto read =
      runtime.spawn_blocking([job = std::move(job)]() mutable { return run_scatter_shard_job(std::move(job)); });
  return await_blocking_task(std::move(read), *control, watch);
}

ScatterShardOutcome run_scatter_shard(Runtime& runtime, ScatterShardTask task) {
  auto control = std::make_shared<RequestControl>(task.deadline);
  // Armed until the task's result is final: a task torn down early interrupts its read.
  RequestDropGuard drop_guard(control);
  Result<ResultSet> result = finish_request(*control, read_scatter_shard(runtime, task, control));
  drop_guard.disarm();
  return ScatterShardOutcome{task.shard, std::move(result)};
}

void spawn_scatter_shard(TaskSet<ScatterShardOutcome>& tasks, Runtime& runtime, const ScatterQuery& query,
                         ShardIndex shard, const ScatterReadShare& share) {
  ScatterShardTask task{shard, query.owner, query.held_beneath, query.deadline, query.engine,
                        query.sql, query.params, query.scatter_token, share};
  tasks.spawn([&runtime, task = std::move(task)]() mutable { return run_scatter_shard(runtime, std::move(task)); });
}

// Starts the first targets, then one more for each shard that ends with a result, until a
// failure; waits for every started task. The merge runs only when no shard failed.
Result<ResultSet> collect_scatter(Runtime& runtime, ScatterQuery& query) {
  const ScatterReadShare share = new_scatter_read_budget(query.max_rows, query.max_bytes);
  std::vector<ScatterShardResult> results;
  results.reserve(query.targets.size());
  std::optional<EngineError> first_error;
  {
    // Dropped early (a failure inside this task), the set cancels the scatter token, which
    // every shard task watches, and waits for them.
    TaskSet<ScatterShardOutcome> tasks(runtime, query.scatter_token);
    std::size_t next = 0;
    while (next < query.targets.size() && tasks.size() < kMaxRunningScatterShards) {
      spawn_scatter_shard(tasks, runtime, query, query.targets[next++], share);
    }
    while (!tasks.empty()) {
      JoinResult<ScatterShardOutcome> ended = tasks.next();
      if (!ended.ok()) {
        if (!first_error) first_error = task_failure_error(ErrorKind::Internal, kScatterTaskFailed, ended.failure());
      } else if (ScatterShardOutcome& outcome = ended.value(); !outcome.result.ok()) {
        if (!first_error) first_error = std::move(outcome.result).error();
      } else if (!first_error) {
        results.push_back(ScatterShardResult{outcome.shard, std::move(outcome.result).value()});
      }
      if (first_error) {
        query.scatter_token.cancel();
      } else if (next < query.targets.size()) {
        spawn_scatter_shard(tasks, runtime, query, query.targets[next++], share);
      }
    }
  }
  if (first_error) return std::move(*first_error);
  return merge_scatter_results(std::move(results), query.max_rows, query.max_bytes);
}

}  // namespace

Result<ResultSet> run_scatter_query(Runtime& runtime, ScatterQuery query) {
  Result<ResultSet> result = finish_request(*query.control, collect_scatter(runtime, query));
  query.session_lock.release();
  query.gate.release();
  query.operation.release();
  query.engine.reset();
  query.control.reset();
  return result;
}

}  // namespace quorvel
