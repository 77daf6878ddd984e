// The instance's folder: the data directory, the private folder that holds the instance's
// sockets, and where that folder and its socket are.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/instance_parts.hpp"

namespace corvane::shell::instance {

using namespace detail;

namespace {

// --- SipHash-1-3 ---

struct Sip {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13(const std::vector<unsigned char>& bytes) {
  Sip s;
  const std::size_t full = bytes.size() / 8 * 8;
  auto load = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{bytes[at + i]} << (8 * i);
    return m;
  };
  for (std::size_t i = 0; i < full; i += 8) s.word(load(i, 8));
  s.word(load(full, bytes.size() - full) | (std::uint64_t{bytes.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

struct DataDirectory::Opened {
  std::atomic<int> fd = -1;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

DataDirectory::DataDirectory(fs::path path)
    : path_(std::move(path)), opened_(std::make_shared<Opened>()) {}

int DataDirectory::fd() const {
  int fd = opened_->fd.load();
  if (fd >= 0) return fd;
  const int made = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made < 0) return -1;
  // Opened once: where another thread opened it meanwhile, that one is the directory.
  if (opened_->fd.compare_exchange_strong(fd, made)) return made;
  ::close(made);
  return fd;
}

namespace {

std::string data_failed(const fs::path& dir, std::string_view step) {
  return "Native app data directory " + dir.string() + " " + std::string(step);
}

std::string lock_failed(const fs::path& data_dir, std::string_view step) {
  return "Native app lock file " + (data_dir / kLockName).string() + " " + std::string(step);
}

}  // namespace

namespace detail {

std::expected<int, PlaceError> make_data_directory(const DataDirectory& dir) {
  const fs::path& path = dir.path();
  const auto redirected = [&] {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  if (redirected()) return std::unexpected(PlaceError{std::string(kDataRedirect)});
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return std::unexpected(system_failure(data_failed(path, "could not be made"), ec.value()));
  const int fd = dir.fd();
  if (fd < 0) {
    const int err = errno;
    if (redirected()) return std::unexpected(PlaceError{std::string(kDataRedirect)});
    return std::unexpected(system_failure(data_failed(path, "could not be opened"), err));
  }
  if (::fchmod(fd, 0700) != 0) {
    return std::unexpected(system_failure(data_failed(path, "could not be made private"), errno));
  }
  return fd;
}

std::expected<UniqueFd, PlaceError> open_lock(int data, const fs::path& data_dir) {
  UniqueFd lock(::openat(data, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (lock) return lock;
  const int err = errno;
  if (err != ELOOP) {
    return std::unexpected(system_failure(lock_failed(data_dir, "could not be opened"), err));
  }
  return std::unexpected(
      PlaceError{lock_failed(data_dir, "is a link: remove it, then start Corvane Molvend again.")});
}

std::expected<bool, PlaceError> try_lock(int lock, const fs::path& data_dir) {
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
  return std::unexpected(system_failure(lock_failed(data_dir, "could not be locked"), err));
}

}  // namespace detail

namespace {

// Why the instance's folder cannot be used, naming it and what to do.
std::string unusable_folder(const fs::path& dir, std::string_view what) {
  return "Native app socket directory " + dir.string() + " " + std::string(what) +
         ": remove it, then start Corvane Molvend again.";
}

}  // namespace

namespace detail {

PlaceError folder_failed(const fs::path& dir, std::string_view step, int err) {
  return failed_at_place("Native app socket directory " + dir.string() + " " + std::string(step),
                         err);
}

std::expected<UniqueFd, PlaceError> instance_folder(int data, const fs::path& dir) {
  // A start whose refusal window closes removes the folder it finds empty: made again then.
  for (int attempt = 0;; ++attempt) {
    const bool made = ::mkdirat(data, kFolderName, 0700) == 0;
    if (!made && errno != EEXIST) {
      return std::unexpected(folder_failed(dir, "could not be made", errno));
    }
    UniqueFd fd(::openat(data, kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      if (err == ENOENT && attempt < 3) continue;
      struct stat st;
      if (err == ENOTDIR && ::fstatat(data, kFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          return std::unexpected(
              PlaceError{std::string(kSocketRedirect) + " " + dir.string() +
                         " is a link: remove it, then start Corvane Molvend again."});
        }
        return std::unexpected(PlaceError{unusable_folder(dir, "is not a folder")});
      }
      return std::unexpected(folder_failed(dir, "could not be opened", err));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(folder_failed(dir, "could not be inspected", errno));
    }
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(PlaceError{unusable_folder(dir, "belongs to another user")});
    }
    if (made) {
      // The umask may have narrowed the mode.
      if (::fchmod(fd.get(), 0700) != 0) {
        return std::unexpected(folder_failed(dir, "could not be made private", errno));
      }
    } else if ((st.st_mode & 0777) != 0700) {
      return std::unexpected(PlaceError{unusable_folder(dir, "is open to other users")});
    }
    return fd;
  }
}

}  // namespace detail

std::uint64_t directory_hash(std::string_view path) {
  std::vector<unsigned char> message;
  std::uint64_t counter = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    const bool after_separator = start > 0;
    if (!component.empty() && !(component == "." && after_separator)) {
      message.insert(message.end(), component.begin(), component.end());
      counter = std::rotr(counter + component.size(), 2);
    }
    start = end + 1;
  }
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<unsigned char>(counter >> (8 * i)));
  return siphash13(message);
}

fs::path socket_directory(const fs::path& data_dir) {
  // In the data directory, which is the user's alone (in a shared temporary folder any user could
  // make it first, or put a link there), and under one name: every start of this data directory
  // finds it there, whatever its environment says ($XDG_RUNTIME_DIR set or not, made yet or
  // not) and however it spells the directory's path, as it finds the instance's lock.
  return data_dir / kFolderName;
}

fs::path socket_name(const fs::path& data_dir) {
  return socket_directory(data_dir) / "s";
}

}  // namespace corvane::shell::instance
