/*
 * File operations on POSIX descriptors that report failure as a FileError instead of throwing it.
 * Whole-file writes go to a temporary name in the target's directory and are then renamed, so a
 * reader of the final name does not meet half-written data. Directory creation walks one component
 * at a time from an open descriptor, and reads and locks first make sure that a regular file was
 * opened. UniqueFd owns the descriptors throughout, and errno is turned into an error before
 * cleanup can change it.
 */
#include "platform/common/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/common/hex.hpp"
#include "platform/common/random.hpp"

namespace corvane::common::files {
namespace fs = std::filesystem;
namespace {

// Lowers the first letter so the text reads on after "failed: ", as in "failed: permission
// denied."
std::string describe(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Sorts out just the errors that have a code of their own; the rest become kIo, and sys_error
// keeps the number beside the code.
FileErrc code_for(int err) {
  switch (err) {
    case ENOENT:
      return FileErrc::kNotFound;
    case EEXIST:
      return FileErrc::kExists;
    case ELOOP:
      return FileErrc::kSymlink;
    default:
      return FileErrc::kIo;
  }
}

FileError sys_error(std::string_view action, const fs::path& path, int err) {
  return FileError{code_for(err), err,
                   std::string(action) + " " + path.string() + " failed: " + describe(err) + "."};
}

// For failures with no system call behind them, hence the error number 0.
FileError plain_error(FileErrc code, std::string message) {
  return FileError{code, 0, std::move(message)};
}

// A bare name such as "notes.txt" has an empty parent, which cannot be opened, so it becomes ".".
fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Follows a link in the last component, unlike open_regular_file. O_DIRECTORY makes the open fail
// on anything but a directory.
FileResult<UniqueFd> open_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("Opening directory", dir, errno));
  return UniqueFd(fd);
}

// Opens without following a final link and without blocking on a FIFO or device, then makes
// sure a regular file was opened.
FileResult<UniqueFd> open_regular_file(const fs::path& path, int flags, std::string_view action) {
  // The mode 0600 counts only when the flags hold O_CREAT, as for a lock file.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    if (err == ELOOP) {
      return std::unexpected(
          FileError{FileErrc::kSymlink, err, path.string() + " is a symbolic link."});
    }
    return std::unexpected(sys_error(action, path, err));
  }
  // Asks the descriptor, not the path, so the answer is about the very file that was opened even
  // if the name has since been given to another.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("Inspecting", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        FileError{FileErrc::kNotRegular, 0, path.string() + " is not a regular file."});
  }
  return fd;
}

}  // namespace

// Closes the descriptor held so far and leaves the other object at -1, so exactly one owner closes
// each descriptor.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Gives up ownership without closing; the caller must close the result.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
// remaining 6. An interrupted call is repeated with the same data, and empty data succeeds without
// a call. On failure, earlier bytes stay written. The path serves only the message.
FileResult<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("Writing", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// O_EXCL makes the existence check and the creation one step, so of two callers racing for a name
// just one succeeds. A link at that name, even a dangling one, counts as existing.
FileResult<UniqueFd> create_exclusive(const fs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) {
      return std::unexpected(
          FileError{FileErrc::kExists, EEXIST, path.string() + " already exists."});
    }
    return std::unexpected(sys_error("Creating", path, errno));
  }
  // The umask may have narrowed the mode; the caller's mode is the one wanted.
  if (::fchmod(fd.get(), mode) != 0) {
    // Kept before the unlink, which may overwrite errno. The file is removed so that a failure
    // leaves nothing with the wrong mode.
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(sys_error("Protecting", path, err));
  }
  return fd;
}

FileResult<UniqueFile> create_unique_file(const fs::path& dir, std::string_view prefix,
                                          std::size_t random_chars, mode_t mode) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each attempt draws a fresh name, and only a name already taken leads to another attempt.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name(prefix);
    for (std::size_t i = 0; i < random_chars; ++i) {
      // sizeof counts the terminating NUL, so one is taken off: 62 characters, with picks from 0
      // to 61.
      auto pick = random_below(sizeof kAlphabet - 1);
      if (!pick) return std::unexpected(plain_error(FileErrc::kIo, pick.error()));
      name.push_back(kAlphabet[*pick]);
    }
    fs::path path = dir / name;
    auto fd = create_exclusive(path, mode);
    if (fd) return UniqueFile{std::move(path), std::move(*fd)};
    // With no random characters each attempt would try the bare prefix again, so the first
    // collision is final.
    if (fd.error().code != FileErrc::kExists || random_chars == 0) {
      return std::unexpected(fd.error());
    }
  }
  return std::unexpected(plain_error(
      FileErrc::kExists, "No unused temporary name was found in " + dir.string() + "."));
}

// Makes created, renamed or removed entries durable. Syncing a file does not by itself guarantee
// that its name in the directory survives a crash.
FileResult<void> sync_directory(const fs::path& dir) {
  auto fd = open_dir(dir);
  if (!fd) return std::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return std::unexpected(sys_error("Syncing directory", dir, errno));
  return {};
}

namespace {

// Renames without replacing; the hard-link fallback serves file systems without
// RENAME_NOREPLACE.
FileResult<void> rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to,
                                     const fs::path& shown_from, const fs::path& shown_to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These errors can mean that the kernel or file system lacks the flag; any other error is final.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    if (err == EEXIST) {
      return std::unexpected(
          FileError{FileErrc::kExists, err, shown_to.string() + " already exists."});
    }
    return std::unexpected(sys_error("Renaming to", shown_to, err));
  }
  // linkat fails when the new name exists, so the fallback does not replace a file either. Unlike
  // the rename it takes two steps: for a moment both names lead to the file, and both remain if
  // the removal below fails.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    if (errno == EEXIST) {
      return std::unexpected(
          FileError{FileErrc::kExists, EEXIST, shown_to.string() + " already exists."});
    }
    return std::unexpected(sys_error("Linking to", shown_to, errno));
  }
  if (::unlinkat(from_dir, from, 0) != 0) {
    return std::unexpected(sys_error("Removing", shown_from, errno));
  }
  return {};
}

// Creates the temporary file named by the options (see WriteOptions).
FileResult<UniqueFd> create_temp_at(int dir_fd, const fs::path& shown, std::string_view name,
                                    const WriteOptions& options, std::string& temp_name) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a prefix gets several attempts, since its six random characters can collide with an
  // existing name.
  const int attempts = options.temp_prefix ? 8 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (options.temp_name) {
      // A fixed name wins over a prefix when both are given.
      temp_name = *options.temp_name;
    } else if (options.temp_prefix) {
      temp_name = *options.temp_prefix;
      for (int i = 0; i < 6; ++i) {
        auto pick = random_below(static_cast<std::uint32_t>(kAlphabet.size()));
        if (!pick) return std::unexpected(plain_error(FileErrc::kIo, pick.error()));
        temp_name += kAlphabet[*pick];
      }
    } else {
      auto noise = random_bytes(8);
      if (!noise) return std::unexpected(plain_error(FileErrc::kIo, noise.error()));
      // The default name starts with a dot and contains the target's name, so a leftover is hidden
      // and can be matched to its file.
      temp_name = "." + std::string(name) + "." + hex_lower(*noise) + ".tmp";
    }
    UniqueFd fd(::openat(dir_fd, temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (fd) return fd;
    // A collision on the last attempt is returned from here too, with the code kExists.
    if (errno != EEXIST || attempt + 1 == attempts) {
      return std::unexpected(sys_error("Creating", shown / temp_name, errno));
    }
  }
  return std::unexpected(plain_error(
      FileErrc::kExists, "No unused temporary name was found in " + shown.string() + "."));
}

}  // namespace

// Opens the parent directory once and leaves the rest to write_private_file_at, so all steps act
// on the same directory even if its path is renamed meanwhile.
FileResult<void> write_private_file(const fs::path& target, std::string_view data,
                                    const WriteOptions& options) {
  const fs::path dir = parent_or_dot(target);
  auto dir_fd = open_dir(dir);
  if (!dir_fd) {
    FileError error = std::move(dir_fd.error());
    error.step = WriteStep::kCreate;
    return std::unexpected(std::move(error));
  }
  // A target ending in a slash has an empty filename, which the callee refuses.
  return write_private_file_at(dir_fd->get(), dir, target.filename().string(), data, options);
}

// The order is create, set mode, write, sync, close, rename, sync directory. The temporary file
// lies in the target's own directory, so the rename stays within one file system and needs no
// copy. The error's step tells the caller how far the work got.
FileResult<void> write_private_file_at(int dir_fd, const fs::path& shown, std::string_view name,
                                       std::string_view data, const WriteOptions& options) {
  const fs::path target = shown / name;
  // Only labels the error with its step; used when there is no temporary file to remove.
  auto failed = [](WriteStep step, FileError error) -> FileResult<void> {
    error.step = step;
    return std::unexpected(std::move(error));
  };
  // The name must be a single component: something like "../x" would lead out of the directory
  // that dir_fd stands for.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return failed(WriteStep::kCreate, plain_error(FileErrc::kIo, "Writing " + target.string() +
                                                                     " failed: it names no file."));
  }
  std::string temp_name;
  auto created = create_temp_at(dir_fd, shown, name, options, temp_name);
  if (!created) return failed(WriteStep::kCreate, std::move(created.error()));
  UniqueFd fd = std::move(*created);
  const fs::path temp_path = shown / temp_name;

  // Also removes the temporary file. Callers build the error as an argument, so errno is read
  // before the close and unlink here can change it.
  auto fail = [&](WriteStep step, FileError error) -> FileResult<void> {
    fd.reset();
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return failed(step, std::move(error));
  };

  // The umask may have narrowed the mode; the caller's mode is the one wanted.
  if (::fchmod(fd.get(), options.mode) != 0) {
    return fail(WriteStep::kCreate, sys_error("Protecting", temp_path, errno));
  }
  if (auto ok = write_all(fd.get(), data, temp_path); !ok)
    return fail(WriteStep::kWrite, ok.error());
  // Synced before the rename; otherwise a crash could leave the final name pointing at data that
  // never reached the disk.
  if (options.sync && ::fsync(fd.get()) != 0) {
    return fail(WriteStep::kWrite, sys_error("Syncing", temp_path, errno));
  }
  // Ownership is released first, so the descriptor is not closed a second time by fail or the
  // destructor. The result is checked because some file systems report a failed write only on
  // close.
  if (::close(fd.release()) != 0)
    return fail(WriteStep::kWrite, sys_error("Closing", temp_path, errno));

  // A string_view need not end in a NUL, which the system calls require.
  const std::string final_name(name);
  if (options.replace) {
    if (::renameat(dir_fd, temp_name.c_str(), dir_fd, final_name.c_str()) != 0) {
      return fail(WriteStep::kRename, sys_error("Renaming into", target, errno));
    }
  } else if (auto moved = rename_noreplace_at(dir_fd, temp_name.c_str(), dir_fd, final_name.c_str(),
                                              temp_path, target);
             !moved) {
    return fail(WriteStep::kRename, moved.error());
  }
  if (options.sync && ::fsync(dir_fd) != 0) {
    // Uses failed, not fail: the temporary name is gone and the new content already stands under
    // the final name. With kSync the caller knows that only its durability is in doubt.
    return failed(WriteStep::kSync, sys_error("Syncing directory", shown, errno));
  }
  return {};
}

// Creates and opens one component at a time, each relative to the directory opened before it, so a
// change to an earlier part of the path cannot redirect later steps. Directories made before a
// failure are left in place.
FileResult<void> create_private_dirs(const fs::path& dir, const DirOptions& options) {
  // Works on the text alone: "a/../b" becomes "b" without looking at whether "a" is a link.
  fs::path rest = dir.lexically_normal();
  UniqueFd base;
  fs::path walked;
  if (!options.trusted_root.empty()) {
    const fs::path root = options.trusted_root.lexically_normal();
    // With root /srv/app, the directory /srv/app/a/b gives "a/b", while /srv/other gives
    // "../other" and is refused. The root itself gives ".", which leaves nothing to create. An
    // absolute path against a relative root gives an empty result, refused as well.
    fs::path relative = rest.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected(plain_error(
          FileErrc::kIo, "Directory " + dir.string() + " is outside " + root.string() + "."));
    }
    // The root must already exist; it is not created here, and a link at its own last component is
    // followed.
    auto root_fd = open_dir(root);
    if (!root_fd) return std::unexpected(root_fd.error());
    base = std::move(*root_fd);
    walked = root;
    rest = relative;
  } else if (rest.is_absolute()) {
    auto root_fd = open_dir("/");
    if (!root_fd) return std::unexpected(root_fd.error());
    base = std::move(*root_fd);
    walked = "/";
    rest = rest.relative_path();
  } else {
    auto cwd = open_dir(".");
    if (!cwd) return std::unexpected(cwd.error());
    base = std::move(*cwd);
  }

  // The components still to walk; the last one is `dir` itself.
  std::size_t left = 0;
  for (const fs::path& part : rest) {
    const std::string name = part.string();
    // Skips the same parts as the loop below, so left reaches 0 exactly at the last real
    // component. "a/b/" has an empty third part and counts 2.
    left += !name.empty() && name != ".";
  }
  for (const fs::path& part : rest) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    --left;
    // An existing entry is no error yet, as the open below decides whether it is a usable
    // directory. The mode applies just to new directories, is narrowed by the umask, and leaves
    // existing ones unchanged.
    const bool made = ::mkdirat(base.get(), name.c_str(), options.mode) == 0;
    if (!made && errno != EEXIST) {
      return std::unexpected(sys_error("Creating directory", walked, errno));
    }
    // Below a trusted root every component is refused as a link. Otherwise an existing ancestor
    // is followed, as the person laid out their folders (a home or ~/.local/share on another
    // disk); `dir` itself, and a folder this call has just made, are not.
    const bool strict = !options.trusted_root.empty() || made || left == 0;
    const int follow = options.refuse_links && strict ? O_NOFOLLOW : 0;
    UniqueFd next(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
    if (!next) {
      // The fstatat below only serves to pick a clearer message and may change errno, so the cause
      // of the failed open is kept.
      const int err = errno;
      struct stat st {};
      if (::fstatat(base.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode) && follow != 0) {
          return std::unexpected(FileError{
              FileErrc::kSymlink, err, walked.string() + " is a symbolic link, not a directory."});
        }
        // A link followed fails with what it leads to (nothing, or no folder).
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
          return std::unexpected(FileError{FileErrc::kNotRegular, err,
                                           walked.string() + " exists and is not a directory."});
        }
      }
      return std::unexpected(sys_error("Opening directory", walked, err));
    }
    // Closes the parent and makes the directory just opened the base of the next step.
    base = std::move(next);
  }
  return {};
}

FileResult<UniqueFd> open_regular(const fs::path& path) {
  auto fd = open_regular_file(path, O_RDONLY, "Opening");
  if (!fd) return fd;
  // Regular files never block; reads should not see EAGAIN from a leftover flag either.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // Best effort: if the flags cannot be read or set, the descriptor is still returned.
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The bound is inclusive: a file of exactly max_bytes is accepted. A larger one gives kTooLarge,
// not a shortened text.
FileResult<std::string> read_bounded(const fs::path& path, std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(sys_error("Inspecting", path, errno));
  auto too_large = [&] {
    return FileError{FileErrc::kTooLarge, 0,
                     path.string() + " is larger than " + std::to_string(max_bytes) + " bytes."};
  };
  // Refuses by the reported size first, before any memory is taken for the content.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large());

  // One byte past the size seen by fstat, so reaching end of file needs no growth (a string that
  // grows at the end doubles its capacity and copies: 64 MiB would cost 128 MiB plus a copy).
  std::string out;
  // For a limit of 100 and a size of 40 the buffer has 41 bytes: one read can fill 40, and the
  // next finds the end of the file in the spare byte.
  out.resize(std::min(max_bytes, static_cast<std::size_t>(st.st_size)) + 1);
  std::size_t used = 0;
  // Read until end of file; the file may have grown since fstat, so keep checking the bound.
  while (true) {
    if (used == out.size()) {
      // The buffer is capped at max_bytes + 1, so a full buffer of that size proves the file is
      // over the limit.
      if (out.size() > max_bytes) return std::unexpected(too_large());
      out.resize(std::min(max_bytes + 1, out.size() + 4096));
    }
    const ssize_t n = ::read(fd->get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("Reading", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return std::unexpected(too_large());
  // Drops the unused space, also when the file shrank after fstat.
  out.resize(used);
  return out;
}

FileResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  // AT_FDCWD makes relative paths start at the working directory, as in a plain rename.
  return rename_noreplace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), from, to);
}

// Swaps the two names in one atomic step, so both must exist. There is no fallback where the file
// system lacks the operation; the error is returned.
FileResult<void> rename_exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(sys_error("Exchanging with", b, errno));
  }
  return {};
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  // A NUL names no file: the system calls would read only the part before it.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // Resolves links and needs the whole path to exist; the error_code form reports a failure
  // without throwing a filesystem error.
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The lock belongs to this opening of the file and lasts while the descriptor stays open. A second
// acquire, even in the same process, opens the file anew and so gets kHeld. The file is created
// when absent, and its content is left alone.
FileResult<LockFile> LockFile::acquire(const fs::path& path) {
  auto opened = open_regular_file(path, O_RDWR | O_CREAT, "Opening lock file");
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  // LOCK_NB makes a held lock return at once instead of waiting.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          FileError{FileErrc::kHeld, errno, path.string() + " is locked by another holder."});
    }
    FileError error = sys_error("Locking", path, errno);
    // Replaces the code chosen from errno, so callers can tell a failed lock call from a failed
    // open.
    error.code = FileErrc::kNotLocked;
    return std::unexpected(std::move(error));
  }
  return LockFile(std::move(fd), path);
}

}  // namespace corvane::common::files
