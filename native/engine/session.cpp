/*
 * Creates sessions, runs a request's session check, and serves the plain accessors over the
 * session state, which sits behind an AsyncMutex. A request's check, lock_open_session, makes
 * every check that needs no lock before it waits. It waits through SessionLockWait under
 * run_under_control and checks the closed flag only once the lock is held. Each accessor first
 * asks whether a request on the session is suspended beneath the caller, and in that case never
 * waits. Otherwise it takes the lock plainly with record->lock() and releases it when its guard
 * goes out of scope.
 */
#include "engine/session.h"

#include <atomic>
#include <utility>

#include "catalog/routing.h"
#include "control/suspended_requests.h"

namespace quorvel {
namespace {

// Relaxed ordering is enough: the counter only has to hand out distinct numbers and publishes no
// other data.
std::atomic<std::uint64_t> next_session_id{1};

// The wait for the session lock as a step of run_under_control.
class SessionLockWait {
 public:
  // One is built per wait by the lambda in lock_open_session, with the Parker that
  // run_under_control passes in; poll and take only forward to the record's Lock.
  SessionLockWait(std::shared_ptr<SessionRecord> record, Parker& parker) : lock_(std::move(record), parker) {}
  bool poll() { return lock_.poll(); }
  Result<SessionLock> take() { return lock_.take(); }

 private:
  SessionRecord::Lock lock_;
};

}  // namespace

SessionHandle create_session(std::uint64_t engine_id) {
  // fetch_add returns the value before the increment, so the first session gets 1 and the next
  // gets 2.
  std::uint64_t id = next_session_id.fetch_add(1, std::memory_order_relaxed);
  SessionState state;
  state.session_id = id;
  // The id is kept both in the state and in the handle, so the suspended checks can read it
  // without taking the lock.
  return SessionHandle{SessionRecord::create(std::move(state)), id, engine_id};
}

Status check_session_open(const SessionState& state) {
  if (state.closed) return EngineError::failed_precondition(kSessionClosed);
  return ok_status();
}

Result<std::string_view> require_routing_key(const SessionState& state) {
  if (!state.routing_key) return EngineError::invalid_argument(kSessionNoRoutingKey);
  return std::string_view(*state.routing_key);
}

Result<SessionLock> lock_open_session(std::uint64_t engine_id, const SessionHandle& session,
                                      RequestContext& context) {
  // This runs before any wait, so a handle from another engine never queues for the lock.
  if (session.engine_id != engine_id) {
    return EngineError::failed_precondition(kSessionOfAnotherEngine);
  }
  // A request suspended beneath this thread would hold the lock, or be queued for it, until this
  // caller returns, so waiting here would never end.
  QV_RETURN_IF_ERROR(check_session_not_suspended(session));
  note_request_session(*context.control(), session.session_id);
  // Unlike the accessors below, this wait runs under the request's control instead of as a plain
  // lock.
  QV_ASSIGN_OR_RETURN(SessionLock lock, run_under_control(context, [&session](Parker& parker) {
                        return SessionLockWait(session.record, parker);
                      }));
  // A failed check releases the lock with `lock`.
  QV_RETURN_IF_ERROR(check_session_open(*lock));
  // The closed flag is read only under the lock, because a close can land while this request is
  // still waiting.
  return lock;
}

Status check_session_not_suspended(const SessionHandle& session) {
  // That request, or the work it handed over, holds the lock or waits for it ahead of this one.
  if (session_request_suspended(session.session_id)) return EngineError::failed_precondition(kSessionSuspended);
  return ok_status();
}

bool session_is_closed(const SessionHandle& session) {
  // The suspended request found the session open and keeps it locked until it ends, so false is
  // answered without waiting.
  if (session_request_suspended(session.session_id)) return false;
  // The temporary guard is released at the end of this full expression, after the flag has been
  // copied out.
  return session.record->lock()->closed;
}

Result<std::optional<std::string>> session_routing_key(const SessionHandle& session) {
  QV_RETURN_IF_ERROR(check_session_not_suspended(session));
  return session.record->lock()->routing_key;
}

Status session_set_routing_key(const SessionHandle& session, std::string key) {
  QV_RETURN_IF_ERROR(check_session_not_suspended(session));
  // Hashed once here rather than by every request that routes by it.
  const std::uint64_t hash = shard_key_hash(key);
  // The hash was already taken outside the lock; on a closed session it is discarded together with
  // the key.
  SessionLock lock = session.record->lock();
  QV_RETURN_IF_ERROR(check_session_open(*lock));
  lock->routing_key = std::move(key);
  lock->routing_key_hash = hash;
  return ok_status();
}

Status session_clear_routing_key(const SessionHandle& session) {
  QV_RETURN_IF_ERROR(check_session_not_suspended(session));
  SessionLock lock = session.record->lock();
  QV_RETURN_IF_ERROR(check_session_open(*lock));
  // routing_key_hash keeps its old value; the header ties it only to a key that is present.
  lock->routing_key.reset();
  return ok_status();
}

void session_close(const SessionHandle& session) {
  if (session_request_suspended(session.session_id)) return;
  SessionLock lock = session.record->lock();
  // No closed check is made here, so a second close sets the same values again; the statement
  // front-end cache is emptied as well.
  lock->closed = true;
  lock->routing_key.reset();
  lock->front_ends.clear();
}

}  // namespace quorvel
