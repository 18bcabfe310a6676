#include "control/suspended_requests.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "control/request_control.h"

namespace quorvel {

namespace {

struct RequestOnThread {
  RequestControl* control;  // alive while the context that entered it is
  const Lifecycle* lifecycle;
  bool holds_lease = true;
  std::optional<std::uint64_t> session_id;
};

struct ThreadRequests {
  std::vector<RequestOnThread> requests;  // innermost last
  std::size_t suspended = 0;              // the first `suspended` requests
};

thread_local ThreadRequests thread_requests;

RequestOnThread* find_request(const RequestControl& control) noexcept {
  std::vector<RequestOnThread>& requests = thread_requests.requests;
  auto found = std::find_if(requests.rbegin(), requests.rend(),
                            [&](const RequestOnThread& request) { return request.control == &control; });
  return found == requests.rend() ? nullptr : &*found;
}

}  // namespace

void enter_request_on_thread(RequestControl& control, const Lifecycle& lifecycle) {
  thread_requests.requests.push_back(RequestOnThread{&control, &lifecycle});
}

void leave_request_on_thread(const RequestControl& control) noexcept {
  RequestOnThread* request = find_request(control);
  if (request == nullptr) return;
  std::vector<RequestOnThread>& requests = thread_requests.requests;
  requests.erase(requests.begin() + (request - requests.data()));
  thread_requests.suspended = std::min(thread_requests.suspended, requests.size());
}

void note_lease_handed_over(const RequestControl& control) noexcept {
  if (RequestOnThread* request = find_request(control)) request->holds_lease = false;
}

void note_request_session(const RequestControl& control, std::uint64_t session_id) noexcept {
  if (RequestOnThread* request = find_request(control)) request->session_id = session_id;
}

SuspendRequestsOnThread::SuspendRequestsOnThread() noexcept : previous_(thread_requests.suspended) {
  thread_requests.suspended = thread_requests.requests.size();
}

SuspendRequestsOnThread::~SuspendRequestsOnThread() {
  thread_requests.suspended = std::min(previous_, thread_requests.requests.size());
}

bool session_request_suspended(std::uint64_t session_id) noexcept {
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
    if (record_interruption(*request.control, RequestOutcome::Cancelled)) found.interrupted = true;
    if (request.holds_lease) ++found.held_leases;
  }
  return found;
}

}  // namespace quorvel
