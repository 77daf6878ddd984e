// Private files and directories, done safely.
//
//   namespace files = corvane::common::files;
//   files::write_private_file(dir / "state.json", text);           // tmp beside it, 0600, fsync,
//                                                                   // rename over it, fsync dir
//   files::write_private_file(p, text, {.replace = false});         // never replaces (kExists)
//   files::create_private_dirs(data_dir);                           // missing parts made 0700;
//                                                                   // data_dir refused as a link
//   files::create_private_dirs(home / "a/b", {.trusted_root = home});  // links below home refused
//   auto text = files::read_bounded(p, 131'072);                     // expected<string, FileError>
//   if (!text && text.error().code == files::FileErrc::kNotFound) ...
//   auto lock = files::LockFile::acquire(dir / "sessions.lock");     // flock, exclusive, no wait
//   if (!lock && lock.error().code == files::FileErrc::kHeld) ...    // another holder
//   files::rename_noreplace(staged, target);                         // kExists if target exists
//   files::rename_exchange(a, b);                                    // atomic swap of two paths
//   auto tmp = files::create_unique_file(dir, ".tmp", 6);            // {path, fd}, O_EXCL, 0600
//   auto fd = files::create_exclusive(dir / "x", 0666);              // kExists if present
//   files::write_all(fd->get(), bytes, dir / "x");
//
// Every error carries a code, the errno (0 when none) and a sentence naming the path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common::files {

enum class FileErrc {
  kNotFound,    // the path (or a parent) does not exist
  kExists,      // the target exists and may not be replaced
  kTooLarge,    // over the caller's size bound
  kNotRegular,  // a directory, FIFO, device or socket where a regular file was wanted
  kSymlink,     // a symbolic link where none is allowed
  kHeld,        // a lock file held by another holder (this process or another)
  kNotLocked,   // a lock file opened, but the lock could not be taken for another reason
  kIo,          // anything else (permissions, disk full, ...)
};

// Where a safe write stopped, for callers whose messages name the step.
enum class WriteStep {
  kNone,
  kCreate,  // the temporary file
  kWrite,   // its contents, synced
  kRename,  // into place
  kSync,    // the directory, after the rename: the new contents are in place but may not last
};

struct FileError {
  FileErrc code;
  int sys_errno;
  std::string message;
  WriteStep step = WriteStep::kNone;  // set by write_private_file
};

template <class T>
using FileResult = std::expected<T, FileError>;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct WriteOptions {
  mode_t mode = 0600;
  // false: the final rename never replaces an existing target (FileErrc::kExists).
  bool replace = true;
  // fsync the file before the rename and the directory after it.
  bool sync = true;
  // Name of the temporary file in the target's directory; default "." + name + "." + random +
  // ".tmp".
  std::optional<std::string> temp_name;
  // Instead: this prefix and six random letters or digits, retried while the name is taken.
  std::optional<std::string> temp_prefix;
};

// Writes `data` to a temporary file beside `target` and renames it into place. On failure the
// target is untouched and the temporary file removed.
FileResult<void> write_private_file(const std::filesystem::path& target, std::string_view data,
                                    const WriteOptions& options = {});
// The same through a directory the caller has already opened and checked, so a directory swapped
// for a link after the check is never written through. `shown` names the directory in errors.
FileResult<void> write_private_file_at(int dir_fd, const std::filesystem::path& shown,
                                       std::string_view name, std::string_view data,
                                       const WriteOptions& options = {});

struct DirOptions {
  // Refuse `dir` itself when it is a symbolic link (kSymlink), and a folder this call made that
  // has been swapped for one; links among the existing ancestors are followed.
  bool refuse_links = true;
  // When set, `dir` must lie below it; the root itself and its ancestors are followed as they are,
  // and with refuse_links every component below the root is refused as a link.
  std::filesystem::path trusted_root;
  mode_t mode = 0700;
};

// Creates `dir` and its missing ancestors with mode 0700 (existing ones are left as they are).
// An existing component that is not a directory is refused. Errors name the path and the cause.
FileResult<void> create_private_dirs(const std::filesystem::path& dir,
                                     const DirOptions& options = {});

// `path` with every link, "." and ".." resolved; nullopt when it cannot be (missing, unreadable).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Opens a regular file for reading without following a final symbolic link and without blocking
// on a FIFO (O_NOFOLLOW|O_NONBLOCK); anything but a regular file is refused.
FileResult<UniqueFd> open_regular(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes` (kTooLarge beyond), refusing links, FIFOs,
// devices and directories.
FileResult<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Renames `from` to `to` unless `to` exists (kExists). Uses renameat2(RENAME_NOREPLACE), or a hard
// link and unlink where the file system lacks it.
FileResult<void> rename_noreplace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Atomically exchanges two existing paths (files or directories) on one file system.
FileResult<void> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a new file that must not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW), opened for writing,
// with exactly `mode`.
FileResult<UniqueFd> create_exclusive(const std::filesystem::path& path, mode_t mode = 0600);

struct UniqueFile {
  std::filesystem::path path;
  UniqueFd fd;
};

// Creates a new file in `dir` named `prefix` followed by `random_chars` random letters and digits
// (retrying on a name collision), opened for writing, with exactly `mode`.
FileResult<UniqueFile> create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                          std::size_t random_chars = 6, mode_t mode = 0600);

// Writes all of `data` to `fd` (retrying short writes); `path` only names it in errors.
FileResult<void> write_all(int fd, std::string_view data, const std::filesystem::path& path);

// fsync of a directory, so that renames and creations in it survive a crash.
FileResult<void> sync_directory(const std::filesystem::path& dir);

// An exclusive flock on a lock file, held until destruction or release(). The file is created
// 0600 if missing; a symbolic link or non-regular file is refused.
class LockFile {
 public:
  static FileResult<LockFile> acquire(const std::filesystem::path& path);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  bool held() const { return static_cast<bool>(fd_); }
  void release() { fd_.reset(); }

 private:
  LockFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace corvane::common::files
