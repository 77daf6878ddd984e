// The running processes of this machine. One table serves every part of the companion that
// names a process (the session engine, recognition and the services hub), so a process is
// described the same way everywhere: pid, name, start time and executable path.
//
//   auto table = desktop::ProcTable::open();           // reads /proc
//   for (const desktop::ProcessInfo& p : (*table)->processes()) ...   // ascending pid
//   auto one = (*table)->process(pid);                  // nothing when it is gone
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::desktop {

struct ProcessInfo {
  std::uint32_t pid = 0;
  // The executable's file name, or the kernel's short command name when there is no
  // executable to read. Raw bytes: callers decode them as lossy UTF-8.
  std::string name;
  // The process's start in Unix milliseconds; the same on every read of the same process.
  // 0 when unknown.
  std::uint64_t start_time_ms = 0;
  std::optional<std::filesystem::path> executable;

  bool operator==(const ProcessInfo&) const = default;
};

// What a process table read of each process, kept between readings by a caller that reads the
// whole table again and again: a process is read again only when the identity of its stat file
// (device, inode, size, times) changed. In /proc a process that ends takes its files with it, and
// one that comes next with its pid has files of its own.
class KnownProcesses {
 public:
  // How many processes were read rather than known, over its life.
  std::uint64_t reads() const { return reads_; }

 private:
  friend class ProcTable;
  struct StatIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const StatIdentity&) const = default;
  };
  struct Known {
    StatIdentity identity;
    std::uint64_t start_time_ms = 0;
    std::string command;  // the kernel's short command name, as read
  };
  std::unordered_map<std::uint32_t, Known> known_;
  std::uint64_t reads_ = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process readable now, in ascending pid order; processes that vanish while being
  // read are left out.
  virtual std::vector<ProcessInfo> processes() = 0;
  // The same, reading only what changed since `known` was last given (by default, everything):
  // for a process known, its executable is read afresh and its start time and command name
  // are the ones read before.
  virtual std::vector<ProcessInfo> processes_since(KnownProcesses& known);
  // One process read afresh; nothing when it does not exist (any more).
  virtual std::optional<ProcessInfo> process(std::uint32_t pid) = 0;
  // The command line of one of this user's processes (argv, raw bytes); nothing for another
  // user's process, one that is gone, or a table that does not know.
  virtual std::optional<std::vector<std::string>> arguments(std::uint32_t pid);
  // The value of one variable of the environment of one of this user's processes, read in
  // passing: nothing else of that environment is kept.
  virtual std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name);
  // The pids of every process now, ascending: what `processes` would read, without reading it.
  virtual std::vector<std::uint32_t> pids();
};

// The Linux process table over a proc file system (`root` is "/proc" outside tests).
// The start time is the `starttime` field of <pid>/stat in clock ticks after boot, plus the
// boot time (`btime` of stat), in milliseconds.
class ProcTable final : public ProcessTable {
 public:
  // Fails when the boot time cannot be read.
  static std::expected<std::shared_ptr<ProcTable>, std::string> open(
      std::filesystem::path root = "/proc");

  std::vector<ProcessInfo> processes() override;
  std::vector<ProcessInfo> processes_since(KnownProcesses& known) override;
  std::optional<ProcessInfo> process(std::uint32_t pid) override;
  std::optional<std::vector<std::string>> arguments(std::uint32_t pid) override;
  std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name) override;
  std::vector<std::uint32_t> pids() override;

  std::uint64_t boot_time_ms() const { return boot_ms_; }

  ~ProcTable() override;
  ProcTable(const ProcTable&) = delete;
  ProcTable& operator=(const ProcTable&) = delete;

 private:
  // One process read, with its command name.
  std::optional<ProcessInfo> read(std::uint32_t pid, std::string& command);
  ProcTable(std::filesystem::path root, int root_fd, std::uint64_t boot_ms, long ticks_per_second)
      : root_(std::move(root)), root_fd_(root_fd), boot_ms_(boot_ms), ticks_(ticks_per_second) {}
  std::filesystem::path root_;
  // `root_` held open: each process's files are opened below it without walking to it again.
  int root_fd_;
  std::uint64_t boot_ms_;
  long ticks_;
};

// A process table that opens /proc on every call, for callers that ask now and then.
std::expected<std::shared_ptr<ProcessTable>, std::string> system_process_table();

// This process's own pid.
std::uint32_t own_pid();

}  // namespace corvane::desktop
