// The fork generation of this process: a number that changes in the child of every fork(),
// so state made before a fork can tell, in the child, that it was inherited from another
// process (whose threads, held locks and open files it must not use). Raised by a
// pthread_atfork child handler, registered on the first call; lock-free.
#pragma once

#include <cstdint>

namespace quorvel {

std::uint64_t fork_generation() noexcept;

}  // namespace quorvel
