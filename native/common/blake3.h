// BLAKE3 (unkeyed) over the upstream C implementation: one-shot and incremental.
// A Blake3Hasher is single-threaded; Digest is a plain 32-byte value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quorvel {

using Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  Blake3Hasher& update(std::string_view bytes);
  // A domain string followed by its closing NUL byte.
  Blake3Hasher& update_domain(std::string_view domain);
  Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest blake3_digest(std::span<const std::uint8_t> bytes);
Digest blake3_digest(std::string_view bytes);

}  // namespace quorvel
