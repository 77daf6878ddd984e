/*
 * Computes SHA-256 digests with libsodium, either in one call or piece by piece through a hasher
 * that owns the library's state. The text overloads view their characters as bytes, so equal bytes
 * give equal digests in both forms.
 */
#include "platform/common/sha256.hpp"

#include <sodium.h>

#include "platform/common/detail/sodium.hpp"
#include "platform/common/hex.hpp"

namespace corvane::common {

struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  detail::sodium_ready();
  crypto_hash_sha256_init(&state_->st);
}
Sha256::~Sha256() = default;
// Moving leaves the source with a null state_, so it must be assigned a new hasher before update
// or finish is called on it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_->st, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->st, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_->st, out.data());
  // The finalised state cannot take more data; this init readies it for the next message.
  crypto_hash_sha256_init(&state_->st);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  detail::sodium_ready();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower(sha256(bytes));
}
std::string sha256_hex(std::string_view bytes) {
  return hex_lower(sha256(bytes));
}

}  // namespace corvane::common
