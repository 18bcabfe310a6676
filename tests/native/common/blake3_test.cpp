// Cross-check of the BLAKE3 wrapper against digests computed by the PyPI `blake3`
// package. The expected values live in blake3_vectors.inc, written by
// gen_blake3_vectors.py in this folder; re-run that script to regenerate them.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/blake3.h"
#include "common/domains.h"
#include "common/hex.h"

namespace quorvel {
namespace {

struct Blake3Vector {
  std::size_t length;
  std::string_view digest;
};

#include "common/blake3_vectors.inc"

std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

std::string hex(const Digest& digest) { return hex_bytes(digest); }

TEST(Blake3Vectors, OneShotMatchesTheReferencePackage) {
  for (const Blake3Vector& v : kBlake3Vectors) {
    const std::vector<std::uint8_t> input = vector_input(v.length);
    EXPECT_EQ(hex(blake3_digest(input)), v.digest) << v.length;
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    EXPECT_EQ(hex(blake3_digest(text)), v.digest) << v.length;
  }
}

TEST(Blake3Vectors, ChunkedUpdatesMatchOneShot) {
  // Chunk sizes around the 64-byte block and 1024-byte chunk boundaries, plus one byte
  // at a time, so every split position inside a block and a chunk is exercised.
  const std::size_t chunk_sizes[] = {1, 63, 64, 65, 1000, 1023, 1024, 1025, 4097};
  for (const Blake3Vector& v : kBlake3Vectors) {
    const std::vector<std::uint8_t> input = vector_input(v.length);
    for (std::size_t chunk : chunk_sizes) {
      if (chunk == 1 && v.length > 8193) continue;  // byte-wise on the large inputs adds nothing
      Blake3Hasher hasher;
      for (std::size_t start = 0; start < input.size(); start += chunk) {
        const std::size_t size = std::min(chunk, input.size() - start);
        hasher.update(std::span<const std::uint8_t>(input.data() + start, size));
      }
      EXPECT_EQ(hex(hasher.finalize()), v.digest) << v.length << " in chunks of " << chunk;
    }
    // Uneven split points, with empty updates between them.
    Blake3Hasher hasher;
    std::size_t start = 0;
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                              std::size_t{3000}, std::size_t{8192}, std::size_t{31744}}) {
      const std::size_t end = std::min(split, input.size());
      if (end < start) continue;
      hasher.update(std::span<const std::uint8_t>(input.data() + start, end - start));
      hasher.update(std::string_view());
      start = end;
    }
    hasher.update(std::span<const std::uint8_t>(input.data() + start, input.size() - start));
    EXPECT_EQ(hex(hasher.finalize()), v.digest) << v.length << " in uneven parts";
  }
}

TEST(Blake3Vectors, FinalizeLeavesTheHasherUsable) {
  const std::vector<std::uint8_t> input = vector_input(2049);
  Blake3Hasher hasher;
  hasher.update(std::span<const std::uint8_t>(input.data(), 1024));
  static_cast<void>(hasher.finalize());
  hasher.update(std::span<const std::uint8_t>(input.data() + 1024, input.size() - 1024));
  EXPECT_EQ(hex(hasher.finalize()), kBlake3Vectors[6].digest);
  ASSERT_EQ(kBlake3Vectors[6].length, 2049u);
}

TEST(Blake3Vectors, DomainStringIsFollowedByItsNul) {
  const std::vector<std::uint8_t> input = vector_input(1025);
  Blake3Hasher hasher;
  hasher.update_domain(domains::kShardApplicationSchemaV1).update(input);
  EXPECT_EQ(hex(hasher.finalize()), kDomainThen1025Digest);
}

}  // namespace
}  // namespace quorvel
