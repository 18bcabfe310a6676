// Polls a condition that another thread will make true, within a generous bound, so tests
// wait only as long as needed and never assert on timing.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::test_support {

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvel::test_support
