/*
 * Creates a HiloAllocatorState whose 32-byte incarnation identity is filled from getrandom. It
 * loops until every byte is written, because one call may return fewer bytes than asked.
 */
#include "catalog/hilo_allocator_state.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace quorvel {

namespace {
constexpr char kIdentityFailure[] = "failed to create the hilo_v1 process-incarnation identity";
}

Result<HiloAllocatorState> new_hilo_allocator_state() {
  HiloAllocatorState state;
  std::size_t filled = 0;
  while (filled < state.incarnation_id.size()) {
    ssize_t got = ::getrandom(state.incarnation_id.data() + filled,
                              state.incarnation_id.size() - filled, 0);
    if (got < 0) {
      // An interrupted call is retried without advancing filled.
      if (errno == EINTR) continue;
      // The kind is fixed whatever errno says; only the source carries the OS error.
      auto io_source = classify_io_error(io_error_from_errno(errno), kIdentityFailure).shared_source();
      return EngineError(ErrorKind::StorageUnavailable, kIdentityFailure, std::move(io_source));
    }
    filled += static_cast<std::size_t>(got);
  }
  return state;
}

}  // namespace quorvel
