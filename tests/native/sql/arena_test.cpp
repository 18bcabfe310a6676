#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>

#include "sql/arena.h"

namespace quorvel::sql {
namespace {

// Bytes of the block list beside the blocks: a few pointers.
constexpr std::size_t kListSlack = 8 * sizeof(std::unique_ptr<std::byte[]>);

void expect_blocks(const Arena& arena, std::size_t blocks) {
  EXPECT_GE(arena.reserved_bytes(), blocks);
  EXPECT_LT(arena.reserved_bytes(), blocks + kListSlack);
}

// The first block has the size asked for; a later block is half of what the arena holds,
// at least 1 KiB, or what the one allocation that does not fit needs.
TEST(Arena, BlocksGrowByHalfOfWhatTheArenaHolds) {
  Arena arena(2000);
  EXPECT_EQ(arena.reserved_bytes(), 0u);
  arena.allocate(1500, 8);
  expect_blocks(arena, 2000);
  arena.allocate(400, 8);
  expect_blocks(arena, 2000);
  arena.allocate(200, 8);
  expect_blocks(arena, 2000 + 1024);
  arena.allocate(900, 8);
  expect_blocks(arena, 2000 + 1024 + 1512);
  arena.allocate(10'000, 8);
  expect_blocks(arena, 2000 + 1024 + 1512 + 10'008);
  const std::string_view text = arena.copy_text("kept");
  EXPECT_EQ(text, "kept");
}

// A list of large items starts at one item and keeps every item through its growths.
TEST(Arena, ListsKeepTheirItemsAsTheyGrow) {
  struct Large {
    std::array<std::uint64_t, 8> words;
  };
  Arena arena(64);
  ArenaVector<Large> list(arena);
  list.push_back(Large{{0}});
  expect_blocks(arena, sizeof(Large) + alignof(Large));  // room for one item, not four
  for (std::uint64_t i = 1; i < 9; ++i) list.push_back(Large{{i, i}});
  ASSERT_EQ(list.size(), 9u);
  for (std::uint64_t i = 0; i < 9; ++i) {
    EXPECT_EQ(list.items()[i].words[0], i);
    EXPECT_EQ(list.items()[i].words[1], i);
  }
}

}  // namespace
}  // namespace quorvel::sql
