// HiloAllocatorState: the per-root record of hilo_v1 allocation, created once with each
// root's process-wide coordination. It carries the 32-byte process-incarnation identity of
// this process for that root; the identity is fixed at creation and read without locking.
#pragma once

#include <array>
#include <cstdint>

#include "common/result.h"

namespace quorvel {

using ProcessIncarnationId = std::array<std::uint8_t, 32>;

struct HiloAllocatorState {
  ProcessIncarnationId incarnation_id{};
};

// A state with a fresh identity from the operating system's random source.
// StorageUnavailable "failed to create the hilo_v1 process-incarnation identity" when the
// source fails.
Result<HiloAllocatorState> new_hilo_allocator_state();

}  // namespace quorvel
