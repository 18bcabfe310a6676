/*
 * Keeps, per thread, a stack of the requests entered there and one list of everything they hold,
 * with two prefix counts marking which requests and which holds count as suspended. Entering a
 * request records where its holds will begin; leaving it or handing its lease over cuts the list
 * back to that point. SuspendRequestsOnThread sets both prefixes to the current sizes for its
 * scope, and the queries read only those prefixes. Each change clamps the prefixes so they never
 * run past the vectors.
 */
#include "control/suspended_requests.h"

#include <algorithm>
#include <optional>

#include "control/request_control.h"

namespace quorvel {

namespace {

struct RequestOnThread {
  RequestControl* control;  // alive while the context that entered it is
  const Lifecycle* lifecycle;
  std::size_t held_from;  // where its entries in ThreadRequests::held begin
  bool holds_lease = true;
  std::optional<std::uint64_t> session_id = std::nullopt;
};

struct ThreadRequests {
  std::vector<RequestOnThread> requests;  // innermost last
  // What they hold, in their order: each request's entries follow those of the requests
  // beneath it, since only the innermost one runs.
  std::vector<const void*> held;
  std::size_t suspended = 0;       // the first `suspended` requests
  std::size_t held_suspended = 0;  // the first `held_suspended` entries of `held`
};

thread_local ThreadRequests thread_requests;

// Searches from the innermost end, so the most recently entered entry for this control is the one
// found.
RequestOnThread* find_request(const RequestControl& control) noexcept {
  std::vector<RequestOnThread>& requests = thread_requests.requests;
  auto found = std::find_if(requests.rbegin(), requests.rend(),
                            [&](const RequestOnThread& request) { return request.control == &control; });
  return found == requests.rend() ? nullptr : &*found;
}

// Drops what the request and any request begun after it hold.
void drop_held_from(std::size_t from) noexcept {
  ThreadRequests& record = thread_requests;
  // Only ever shrinks: a `from` at or past the end changes nothing. Example: 5 holds with
  // held_suspended 4 and from 2 leave 2 holds and held_suspended 2.
  if (from < record.held.size()) record.held.resize(from);
  record.held_suspended = std::min(record.held_suspended, record.held.size());
}

}  // namespace

void enter_request_on_thread(RequestControl& control, const Lifecycle& lifecycle) {
  // held_from is the list's size at entry, so every hold noted while this request runs lands after
  // it.
  thread_requests.requests.push_back(RequestOnThread{&control, &lifecycle, thread_requests.held.size()});
}

void leave_request_on_thread(const RequestControl& control) noexcept {
  RequestOnThread* request = find_request(control);
  if (request == nullptr) return;
  drop_held_from(request->held_from);
  std::vector<RequestOnThread>& requests = thread_requests.requests;
  // The element's index is its pointer's distance from data().
  requests.erase(requests.begin() + (request - requests.data()));
  // Leaving a suspended request during the scope would otherwise leave a count that the loops
  // below read past the vector with.
  thread_requests.suspended = std::min(thread_requests.suspended, requests.size());
}

void note_lease_handed_over(const RequestControl& control) noexcept {
  RequestOnThread* request = find_request(control);
  if (request == nullptr) return;
  // The request stays on the stack, but its holds are gone, so a call beneath it no longer refuses
  // them.
  request->holds_lease = false;
  drop_held_from(request->held_from);
}

void note_request_session(const RequestControl& control, std::uint64_t session_id) noexcept {
  if (RequestOnThread* request = find_request(control)) request->session_id = session_id;
}

void note_held_on_thread(const void* thing) {
  ThreadRequests& record = thread_requests;
  // Only a request above the suspended prefix runs, so a note with no such request is dropped.
  if (record.requests.size() > record.suspended) record.held.push_back(thing);
}

SuspendRequestsOnThread::SuspendRequestsOnThread() noexcept
    : previous_requests_(thread_requests.suspended), previous_held_(thread_requests.held_suspended) {
  thread_requests.suspended = thread_requests.requests.size();
  thread_requests.held_suspended = thread_requests.held.size();
}

SuspendRequestsOnThread::~SuspendRequestsOnThread() {
  // Requests left during the scope may have shrunk the vectors, so the restored counts are
  // clamped.
  thread_requests.suspended = std::min(previous_requests_, thread_requests.requests.size());
  thread_requests.held_suspended = std::min(previous_held_, thread_requests.held.size());
}

HeldBeneath HeldBeneath::on_this_thread() {
  const ThreadRequests& record = thread_requests;
  // Outside any suspension the snapshot is empty and allocates nothing.
  if (record.held_suspended == 0) return {};
  const auto first = record.held.begin();
  // An immutable shared copy, so tasks on other threads can read it after this thread's record
  // changes.
  return HeldBeneath(std::make_shared<const std::vector<const void*>>(
      first, first + static_cast<std::ptrdiff_t>(record.held_suspended)));
}

bool HeldBeneath::contains(const void* thing) const noexcept {
  // A default snapshot has no vector and contains nothing; a lookup is a linear scan.
  return things_ != nullptr && std::find(things_->begin(), things_->end(), thing) != things_->end();
}

bool session_request_suspended(std::uint64_t session_id) noexcept {
  // A request with no session noted never matches.
  for (std::size_t i = 0; i < thread_requests.suspended; ++i) {
    if (thread_requests.requests[i].session_id == session_id) return true;
  }
  return false;
}

SuspendedInterruption interrupt_suspended_requests(const Lifecycle& lifecycle) {
  SuspendedInterruption found;
  for (std::size_t i = 0; i < thread_requests.suspended; ++i) {
    const RequestOnThread& request = thread_requests.requests[i];
    if (request.lifecycle != &lifecycle) continue;
    // Set only when record_interruption returns true for one of them.
    if (record_interruption(*request.control, RequestOutcome::Cancelled)) found.interrupted = true;
    // Counted whether or not this call interrupted it, as long as its lease was not handed over.
    if (request.holds_lease) ++found.held_leases;
  }
  return found;
}

}  // namespace quorvel
