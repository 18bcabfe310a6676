/*
 * Wraps the BLAKE3 C library. Blake3Hasher keeps the library's hasher inside a heap-allocated
 * State, which keeps blake3.h out of the header. The free functions hash a whole buffer with a
 * hasher on the stack. Every digest is 32 bytes.
 */
#include "common/blake3.h"

#include <blake3.h>

namespace quorvel {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3Hasher::~Blake3Hasher() = default;

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update_domain(std::string_view domain) {
  update(domain);
  static constexpr std::uint8_t nul = 0;
  // The closing NUL marks where the domain ends, so a domain and the data after it cannot be split
  // another way into the same input.
  blake3_hasher_update(&state_->hasher, &nul, 1);
  return *this;
}

Digest Blake3Hasher::finalize() const {
  Digest out;
  // BLAKE3 finalization leaves the hasher unchanged, so more updates and another finalize may
  // follow.
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Digest blake3_digest(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Digest blake3_digest(std::string_view bytes) {
  return blake3_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorvel
