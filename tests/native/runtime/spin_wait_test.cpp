#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/spin_wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// How often one wait polls a condition that never comes true: once when its budget is not
// to spin at all, many times when it spins.
int polls_of_one_wait(SpinWait& spin, std::chrono::nanoseconds at_least = 0ns) {
  int polls = 0;
  EXPECT_FALSE(spin.spin([&] { ++polls; return false; }, at_least));
  return polls;
}

// A budget that backs off to parking at once (a write's): after kMissesBeforeBackoff waits
// that outlast the spin it stops spinning, even for a woken thread's wake-up, spins its full
// budget again on every probe_interval-th miss, and for good after a wait ends in the spin.
TEST(SpinWait, BacksOffToNoSpinAfterMissesProbesNowAndThenAndRecoversOnACatch) {
  if (!spinning_can_help()) GTEST_SKIP() << "nothing spins on one CPU";
  const SpinBudget budget{2us, 0ns, 5};
  SpinWait spin(budget);
  std::uint32_t misses = 0;
  for (; misses < kMissesBeforeBackoff; ++misses) EXPECT_GT(polls_of_one_wait(spin), 1) << misses;
  for (; misses % budget.probe_interval != 0; ++misses) EXPECT_EQ(polls_of_one_wait(spin, 50us), 1) << misses;
  EXPECT_GT(polls_of_one_wait(spin), 1) << "the probe";
  EXPECT_EQ(polls_of_one_wait(spin), 1) << "back to no spin after the probe missed";
  EXPECT_TRUE(spin.spin([] { return true; }));
  EXPECT_GT(polls_of_one_wait(spin), 1) << "a catch restores the full budget";
}

}  // namespace
}  // namespace quorvel
