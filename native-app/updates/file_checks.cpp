/*
 * Reads a path's own metadata and hashes an open descriptor under a size limit, reporting failures
 * as values that callers turn into their own messages.
 */
#include "native-app/updates/file_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvane::updates::detail {

std::optional<struct stat> lstat_of(const std::filesystem::path& path, int* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  if (err != nullptr) *err = 0;
  return st;
}

// Hashing starts at the descriptor's current offset. The limit is checked before a block is
// hashed: with a limit of 100, 100 bytes pass and 101 give kOverLimit. The digest is filled in
// only for kRead.
Hashed hash_descriptor(int fd, std::uint64_t limit) {
  Hashed out;
  common::Sha256 hasher;
  std::vector<std::uint8_t> buffer(65'536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.outcome = Hashed::Outcome::kReadError;
      return out;
    }
    if (n == 0) break;
    if (__builtin_add_overflow(out.total, static_cast<std::uint64_t>(n), &out.total)) {
      out.outcome = Hashed::Outcome::kOverflow;
      return out;
    }
    if (out.total > limit) {
      out.outcome = Hashed::Outcome::kOverLimit;
      return out;
    }
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  out.digest = hasher.finish();
  return out;
}

}  // namespace corvane::updates::detail
