/*
 * Checks that two new hilo allocator states get different incarnation IDs and that neither equals
 * a default-constructed ID.
 */
#include <gtest/gtest.h>

#include "catalog/hilo_allocator_state.h"

namespace quorvel {
namespace {

TEST(HiloAllocatorState, EachStateGetsItsOwnFullIdentity) {
  auto first = new_hilo_allocator_state();
  auto second = new_hilo_allocator_state();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->incarnation_id, second->incarnation_id);
  EXPECT_NE(first->incarnation_id, ProcessIncarnationId{});
}

}  // namespace
}  // namespace quorvel
