#pragma once
// Small file helpers shared by the updater's modules.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/sha256.hpp"

namespace corvane::updates::detail {

// lstat: the entry itself, never what a link points to. `err` gets errno on failure.
std::optional<struct stat> lstat_of(const std::filesystem::path& path, int* err = nullptr);

template <class T = void>
std::expected<T, std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Reads `fd` to its end in 64 KiB blocks through SHA-256, stopping once more than `limit`
// bytes came.
struct Hashed {
  enum class Outcome { kRead, kReadError, kOverflow, kOverLimit } outcome = Outcome::kRead;
  std::uint64_t total = 0;
  common::Sha256Digest digest{};
};
Hashed hash_descriptor(int fd, std::uint64_t limit);

}  // namespace corvane::updates::detail
