// SHA-256 (libsodium).
//
//   Sha256Digest d = corvane::common::sha256("text");            // 32 bytes
//   std::string h = corvane::common::sha256_hex(bytes);          // 64 lower-case hex digits
//   corvane::common::Sha256 hasher;                              // incremental, for files/streams
//   hasher.update(chunk1); hasher.update(chunk2);
//   Sha256Digest whole = hasher.finish();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given; the hasher then starts over empty.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::common
