// Sessions: a client's line of work on one engine, with an optional routing key and a
// closed flag. The session lock (an AsyncMutex over SessionState) is the only lock over the
// state; a request takes it in its session check and hands it to its SQLite work, which
// releases it when it ends, possibly on another thread. Handles are cheap shared copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "control/request_context.h"
#include "planner/statement_front_end_cache.h"
#include "runtime/async_mutex.h"

namespace quorvel {

struct SessionState {
  std::optional<std::string> routing_key;  // absent at creation
  std::uint64_t routing_key_hash = 0;      // shard_key_hash(*routing_key), taken when it is set
  std::uint64_t session_id = 0;
  bool closed = false;  // once set, never cleared
  StatementFrontEndCache front_ends;  // analyses of this session's statement texts
};

using SessionRecord = AsyncMutex<SessionState>;
// The held session lock; it keeps the session record alive on its own.
using SessionLock = SessionRecord::Guard;

struct SessionHandle {
  std::shared_ptr<SessionRecord> record;
  std::uint64_t session_id = 0;
  std::uint64_t engine_id = 0;  // the engine the session belongs to
};

inline constexpr char kSessionClosed[] = "the session is closed";
inline constexpr char kSessionNoRoutingKey[] = "the session has no routing key";
inline constexpr char kSessionSuspended[] = "the session's request is suspended under this signal handler";
inline constexpr char kSessionOfAnotherEngine[] = "the session belongs to a different engine";

// A new open session without a routing key, numbered from the process-wide counter
// (first number 1, never reused).
SessionHandle create_session(std::uint64_t engine_id);

// The session check of a request: the engine check and the suspended check (before any
// wait), the wait for the session lock under the request's control, then the closed check.
// A failure holds no lock.
Result<SessionLock> lock_open_session(std::uint64_t engine_id, const SessionHandle& session,
                                      RequestContext& context);

Status check_session_open(const SessionState& state);
// FailedPrecondition "the session's request is suspended under this signal handler" when a
// request on the session waits on this thread beneath the caller (suspended_requests.h):
// waiting for it would never end.
Status check_session_not_suspended(const SessionHandle& session);
// The routing key's UTF-8 bytes (a view into the state, valid while its lock is held), or
// InvalidArgument "the session has no routing key".
Result<std::string_view> require_routing_key(const SessionState& state);

// The accessors behind the Python Session: each waits plainly for the session lock (so it
// runs after a request in progress on the session) and releases it before returning. Under
// a signal handler whose session request is suspended beneath it, none waits for that lock:
// the routing-key accessors fail with check_session_not_suspended's error, the closed check
// answers false (the suspended request found the session open and holds it until it ends),
// and close leaves the state to the request, whose caller has already dropped its handles.
bool session_is_closed(const SessionHandle& session);
Result<std::optional<std::string>> session_routing_key(const SessionHandle& session);
// FailedPrecondition "the session is closed" on a closed session, which stays unchanged.
Status session_set_routing_key(const SessionHandle& session, std::string key);
Status session_clear_routing_key(const SessionHandle& session);
// Marks the session closed and drops its routing key; closing again is allowed.
void session_close(const SessionHandle& session);

}  // namespace quorvel
