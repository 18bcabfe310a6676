#include "runtime/spin_wait.h"

#include <thread>

namespace quorvel {

bool spinning_can_help() noexcept {
  static const bool several_cpus = std::thread::hardware_concurrency() > 1;
  return several_cpus;
}

}  // namespace quorvel
