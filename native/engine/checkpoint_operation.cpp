/*
 * Runs a checkpoint as one engine request: the holds are taken on the calling thread, moved with
 * the operation lease into a job on a blocking thread, and the reports are awaited through the
 * request context. checkpoint_busy and checkpoint_complete summarize those reports.
 */
#include "engine/checkpoint_operation.h"

#include <optional>
#include <utility>

#include "control/blocking_task.h"
#include "storage/root_coordination.h"

namespace quorvel {
namespace {

using ShardLeases = std::vector<std::pair<ShardIndex, ConnectionLease>>;

// Taken before the hand-over; a failure gives back the permit, then the leases, then the
// admission (members end in reverse order).
struct CheckpointHolds {
  std::optional<SchemaOperationGuard> gate;
  ShardLeases leases;
  std::optional<BlockingPermit> permit;
};

// Order: gate admission, every shard's connection, a worker permit, then a last request check;
// each step returns on its first error, leaving what was taken in `holds` for the caller to drop.
// The checkout races the request's watch and is given what suspended requests beneath hold.
Status take_checkpoint_holds(const Engine& engine, RequestContext& context, CheckpointHolds& holds) {
  QV_ASSIGN_OR_RETURN(holds.gate, admit_schema_operation(engine.storage->coordination->gate));
  QV_ASSIGN_OR_RETURN(holds.leases, run_under_control(context, [&engine](Parker& parker) {
                        return AllShardsCheckout(engine.shard_pools, ConnectionOwner::unscoped(), parker,
                                                 HeldBeneath::on_this_thread());
                      }));
  QV_ASSIGN_OR_RETURN(holds.permit, acquire_blocking_permit(*engine.blocking_pool, context));
  return check_request_before_start(context);
}

}  // namespace

Result<std::vector<CheckpointShardReport>> run_checkpoint(Runtime& runtime, const Engine& engine,
                                                          RequestOptions options) {
  using Reports = std::vector<CheckpointShardReport>;
  QV_ASSIGN_OR_RETURN(RequestContext context, begin_engine_request(request_setup(engine), std::move(options)));
  CheckpointHolds holds;
  if (Status taken = take_checkpoint_holds(engine, context, holds); !taken.ok()) {
    // The error passes through finish_request, which may replace it with the interruption error;
    // the holds are released when this scope ends.
    Result<Reports> failed = finish_request(*context.control(), Result<Reports>(std::move(taken).error()));
    context.disarm_drop_guard();
    return failed;
  }
  // The gate and permit are dereferenced unchecked because take_checkpoint_holds succeeded, which
  // sets both.
  CheckpointJob job{std::move(holds.leases), take_operation_lease(context), std::move(*holds.gate),
                    context.control(), std::move(*holds.permit)};
  auto checkpoint = runtime.spawn_blocking(
      [job = std::move(job)]() mutable { return run_checkpoint_job(std::move(job)); });
  Result<Reports> reports = await_blocking_task(std::move(checkpoint), context);
  context.disarm_drop_guard();
  return reports;
}

bool checkpoint_busy(std::span<const CheckpointShardReport> reports) noexcept {
  for (const CheckpointShardReport& report : reports) {
    // Stops at the first busy report; an empty span gives false.
    if (report.busy) return true;
  }
  return false;
}

bool checkpoint_complete(std::span<const CheckpointShardReport> reports) noexcept {
  for (const CheckpointShardReport& report : reports) {
    // An empty span gives true, as no shard is incomplete.
    if (!shard_checkpoint_complete(report)) return false;
  }
  return true;
}

}  // namespace quorvel
