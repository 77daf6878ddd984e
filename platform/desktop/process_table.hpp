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

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process readable now, in ascending pid order; processes that vanish while being
  // read are left out.
  virtual std::vector<ProcessInfo> processes() = 0;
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
  std::optional<ProcessInfo> process(std::uint32_t pid) override;
  std::optional<std::vector<std::string>> arguments(std::uint32_t pid) override;
  std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name) override;
  std::vector<std::uint32_t> pids() override;

  std::uint64_t boot_time_ms() const { return boot_ms_; }

 private:
  ProcTable(std::filesystem::path root, std::uint64_t boot_ms, long ticks_per_second)
      : root_(std::move(root)), boot_ms_(boot_ms), ticks_(ticks_per_second) {}
  std::filesystem::path root_;
  std::uint64_t boot_ms_;
  long ticks_;
};

// A process table that opens /proc on every call, for callers that ask now and then.
std::expected<std::shared_ptr<ProcessTable>, std::string> system_process_table();

// This process's own pid.
std::uint32_t own_pid();

}  // namespace corvane::desktop
