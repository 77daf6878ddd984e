/*
 * Reads processes from a proc file system and turns them into ProcessInfo values. ProcTable::open
 * takes the boot time and keeps the root folder open; each process is then read below that
 * descriptor, its stat line giving command name and start time and its exe link the executable.
 * Full listings gather the pids first and read them one by one, leaving out those that end
 * meanwhile, while processes_since reuses stat results held in the caller's KnownProcesses.
 * Arguments and environment values take a separate path that first checks who owns the process.
 */
#include "platform/desktop/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/common/files.hpp"

namespace corvane::desktop {
namespace {

// The kernel puts this after the exe link's target once the file has been unlinked, as when a
// program is updated while it runs.
constexpr std::string_view kDeleted = " (deleted)";

// Proc files read until the end (their size reads as 0), refused past `limit` bytes.
std::optional<std::string> read_proc_file(const common::files::UniqueFd& fd, std::size_t limit) {
  // The limit is tested after each append, so exactly `limit` bytes pass, and the text can outgrow
  // it by less than one buffer before it is refused. Too long a file gives nothing, not a cut-off
  // text.
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  common::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  return read_proc_file(fd, 65'536);
}

// A file of one of this user's processes: the process directory must belong to the user the
// companion runs as, so nothing of another user's processes is read even where /proc allows it.
std::optional<std::string> read_own(const std::filesystem::path& dir, const char* file,
                                    std::size_t limit) {
  // The directory is held open, and both the owner check and the file go through this one
  // descriptor. Opening by path twice could check one process and read another that got the same
  // pid in between.
  common::files::UniqueFd process(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return std::nullopt;
  struct stat st {};
  if (::fstat(process.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  common::files::UniqueFd fd(::openat(process.get(), file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  return read_proc_file(fd, limit);
}

// NUL-separated pieces; a missing final NUL still ends the last one.
std::vector<std::string_view> pieces(std::string_view text) {
  // Empty pieces in the middle are kept, as an argument may be empty: "a", NUL, NUL, "b" gives
  // "a", "" and "b". Empty text gives no pieces. The views point into the caller's text, which
  // must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\0');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The whole text has to be the number: "12a", an empty text and a value too large for T all give
// nothing. This is also what tells pid folders from other names in /proc.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> boot_seconds(const std::filesystem::path& root) {
  auto text = read_small(root / "stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline is still looked at; the rest then becomes empty and ends the
    // loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.starts_with("btime ")) return number<std::uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

// "<pid>/<file>", NUL-terminated, for opening below the table's root.
struct ProcessFile {
  ProcessFile(std::uint32_t pid, std::string_view file) {
    // The largest pid, 4294967295, has ten digits, which with the slash, a file name of up to
    // eight characters and the NUL fills `text`. The length of `file` is not checked, so a longer
    // name needs a larger array.
    char* end = std::to_chars(text, text + 10, pid).ptr;
    *end++ = '/';
    end = std::copy(file.begin(), file.end(), end);
    *end = '\0';
  }
  char text[10 + 1 + 8 + 1];
};

// A process's stat line: one read, since a proc file gives all it has to a read with room for
// it, and more reads only where it fills the buffer.
std::optional<std::string> read_stat(int root_fd, std::uint32_t pid) {
  // The temporary ProcessFile lives until the end of this full expression, so its text is valid
  // for the call.
  common::files::UniqueFd fd(
      ::openat(root_fd, ProcessFile(pid, "stat").text, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  std::string out(buffer, static_cast<std::size_t>(n));
  // A full buffer may mean that more follows; the descriptor's offset is already past these bytes,
  // so the next read continues there. A shorter read is taken as the whole line.
  if (static_cast<std::size_t>(n) == sizeof buffer) {
    auto rest = read_proc_file(fd, 65'536);
    if (!rest) return std::nullopt;
    out += *rest;
  }
  return out;
}

std::optional<std::filesystem::path> executable_of(int root_fd, std::uint32_t pid) {
  char buffer[4096];
  ssize_t n = ::readlinkat(root_fd, ProcessFile(pid, "exe").text, buffer, sizeof buffer);
  // readlinkat cuts a long target without saying so and adds no NUL. A result that fills the
  // buffer may therefore be incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string target(buffer, static_cast<std::size_t>(n));
  if (target.empty() || target.front() != '/') return std::nullopt;
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so a process keeps its name and path after
  // its file is replaced.
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return std::filesystem::path(target);
}

// The executable's file name, or else the command name.
void name_from(ProcessInfo& info, const std::string& command) {
  if (info.executable && !info.executable->filename().empty()) {
    info.name = info.executable->filename().string();
  } else {
    info.name = command;
  }
}

}  // namespace

std::expected<std::shared_ptr<ProcTable>, std::string> ProcTable::open(std::filesystem::path root) {
  // Comes before the root is opened, so a failure here leaves no descriptor to close.
  auto boot = boot_seconds(root);
  if (!boot) return std::unexpected("Process table unavailable.");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Process table unavailable.");
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  // The constructor is private, which rules out make_shared. The new table owns `fd` from here on,
  // and the boot time goes from seconds to milliseconds.
  return std::shared_ptr<ProcTable>(new ProcTable(std::move(root), fd, *boot * 1000, ticks));
}

ProcTable::~ProcTable() {
  ::close(root_fd_);
}

std::optional<ProcessInfo> ProcTable::process(std::uint32_t pid) {
  std::string command;
  return read(pid, command);
}

// `command` is set on success alone. The stat line and the exe link are separate reads, so a
// process that ends between them can still be returned, without an executable and under its
// command name.
std::optional<ProcessInfo> ProcTable::read(std::uint32_t pid, std::string& command) {
  if (pid == 0) return std::nullopt;
  auto stat = read_stat(root_fd_, pid);
  if (!stat) return std::nullopt;
  // "pid (comm) state ..." where comm may itself hold spaces and parentheses.
  auto open = stat->find('(');
  // Searching from the end finds the real closing parenthesis: "7 (a) b) S 1" gives the command
  // name "a) b".
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  std::string comm = stat->substr(open + 1, close - open - 1);
  std::string_view fields = std::string_view(*stat).substr(close + 1);
  // Field 22 (starttime) is the 20th after the closing parenthesis.
  std::size_t index = 0;
  // Stays empty when the line has fewer fields or the field is no number; the start time is then
  // left at 0, for unknown.
  std::optional<std::uint64_t> ticks;
  std::size_t pos = 0;
  while (pos < fields.size()) {
    while (pos < fields.size() && fields[pos] == ' ') ++pos;
    std::size_t end = fields.find(' ', pos);
    if (end == std::string_view::npos) end = fields.size();
    if (end > pos) {
      ++index;
      if (index == 20) {
        ticks = number<std::uint64_t>(fields.substr(pos, end - pos));
        break;
      }
    }
    pos = end;
  }
  if (ticks) {
    // Multiplying before dividing keeps the part below a second: 255 ticks at 100 a second are
    // 2550 ms, where dividing first would give 2000.
    info.start_time_ms = boot_ms_ + *ticks * 1000 / static_cast<std::uint64_t>(ticks_);
  }
  info.executable = executable_of(root_fd_, pid);
  command = std::move(comm);
  // Needs info.executable to be set already, as the file name is preferred to the command name.
  name_from(info, command);
  return info;
}

std::optional<std::vector<std::string>> ProcTable::arguments(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // A command line over 1 MiB gives nothing instead of a shortened list. An empty one gives an
  // empty list, which callers can tell from a process that could not be read.
  auto text = read_own(root_ / std::to_string(pid), "cmdline", 1 << 20);
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : pieces(*text)) out.emplace_back(piece);
  return out;
}

std::optional<std::string> ProcTable::environment_value(std::uint32_t pid, std::string_view name) {
  if (pid == 0 || name.empty()) return std::nullopt;
  auto text = read_own(root_ / std::to_string(pid), "environ", 1 << 20);
  if (!text) return std::nullopt;
  for (std::string_view piece : pieces(*text)) {
    // The '=' must follow the name directly, so "PATH" does not match "PATHEXT=x". The size test
    // comes first and keeps the index within the piece. "NAME=" gives an empty string, not
    // nothing.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ProcessTable::arguments(std::uint32_t) {
  return std::nullopt;
}

std::optional<std::string> ProcessTable::environment_value(std::uint32_t, std::string_view) {
  return std::nullopt;
}

// Fallback for tables without a cheaper way: it pays for a full reading, which ProcTable's
// override avoids.
std::vector<std::uint32_t> ProcessTable::pids() {
  std::vector<std::uint32_t> out;
  for (const auto& p : processes()) out.push_back(p.pid);
  return out;
}

std::vector<std::uint32_t> ProcTable::pids() {
  std::vector<std::uint32_t> pids;
  if (DIR* dir = ::opendir(root_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      // Names such as "self" or "stat" are not numbers and drop out here.
      if (auto pid = number<std::uint32_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(dir);
  }
  // readdir promises no order, while callers are promised ascending pids. If the folder could not
  // be opened, the list is empty.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<ProcessInfo> ProcTable::processes() {
  const std::vector<std::uint32_t> pids = this->pids();
  std::vector<ProcessInfo> out;
  out.reserve(pids.size());
  for (auto pid : pids) {
    if (auto info = process(pid)) out.push_back(std::move(*info));
  }
  return out;
}

// Leaves the known processes untouched and reads everything, which is correct for any table, just
// slower.
std::vector<ProcessInfo> ProcessTable::processes_since(KnownProcesses&) {
  return processes();
}

std::vector<ProcessInfo> ProcTable::processes_since(KnownProcesses& known) {
  const std::vector<std::uint32_t> pids = this->pids();
  std::vector<ProcessInfo> out;
  out.reserve(pids.size());
  // Holds the pids met in this pass alone and replaces the old map at the end, so ended processes
  // do not pile up.
  std::unordered_map<std::uint32_t, KnownProcesses::Known> next;
  next.reserve(pids.size());
  for (auto pid : pids) {
    // Taken before the file is read: a change after it is seen next time.
    struct stat st {};
    if (::fstatat(root_fd_, ProcessFile(pid, "stat").text, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone
    }
    // Times are joined into one count of nanoseconds: 2 s and 5 ns become 2000000005. A difference
    // in any of the five values causes a new read.
    const KnownProcesses::StatIdentity identity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),
        st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
        st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
    auto found = known.known_.find(pid);
    if (found != known.known_.end() && found->second.identity == identity) {
      // The exe link is read again even for a known process, so the name follows it; the start
      // time and command come from the earlier read.
      ProcessInfo info{pid, {}, found->second.start_time_ms, executable_of(root_fd_, pid)};
      name_from(info, found->second.command);
      out.push_back(std::move(info));
      // Moving out of the old map is fine, as it is replaced below, but it must come after
      // name_from has used the command.
      next.emplace(pid, std::move(found->second));
      continue;
    }
    // Counted before the attempt, so a read that fails is included.
    ++known.reads_;
    std::string command;
    auto info = read(pid, command);
    // A failed read is not remembered either, so the pid is tried again on the next call if it is
    // still there.
    if (!info) continue;
    // Must come before the move of `info` below, since it takes the start time from it.
    next.emplace(pid, KnownProcesses::Known{identity, info->start_time_ms, std::move(command)});
    out.push_back(std::move(*info));
  }
  known.known_ = std::move(next);
  return out;
}

std::expected<std::shared_ptr<ProcessTable>, std::string> system_process_table() {
  auto table = ProcTable::open();
  if (!table) return std::unexpected(table.error());
  return std::shared_ptr<ProcessTable>(std::move(*table));
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace corvane::desktop
