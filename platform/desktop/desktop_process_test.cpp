#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/desktop/browser.hpp"
#include "platform/desktop/executable_arch.hpp"
#include "platform/desktop/launcher.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ExecutableArchitecture, ReadsTheElfMachine) {
  test::TempDir dir;
  std::string header = read_all("/proc/self/exe").substr(0, 64);
  std::ofstream(dir / "same", std::ios::binary) << header;
  std::string other = header;
  other[18] = 0x28;  // EM_ARM
  other[19] = 0;
  std::ofstream(dir / "other", std::ios::binary) << other;
  std::ofstream(dir / "script") << "#!/bin/sh\nexit 0\n";
  fs::create_symlink(dir / "same", dir / "link");
  EXPECT_EQ(executable_architecture(dir / "same"), ArchitectureMatch::kMatches);
  EXPECT_EQ(executable_architecture(dir / "other"), ArchitectureMatch::kOther);
  EXPECT_EQ(executable_architecture(dir / "script"), ArchitectureMatch::kUnreadable);
  EXPECT_EQ(executable_architecture(dir / "link"), ArchitectureMatch::kUnreadable);
  EXPECT_EQ(executable_architecture(dir / "missing"), ArchitectureMatch::kUnreadable);
}

TEST(StartDetached, StartsInItsOwnSessionOrReportsAFailedExec) {
  test::TempDir dir;
  const fs::path script = dir / "probe";
  // Writes its session id (field 6 of /proc/<pid>/stat).
  std::ofstream(script) << "#!/bin/sh\nout=\"$1\"\nset -- $(cat /proc/$$/stat)\n"
                           "echo \"$6\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  ::chmod(script.c_str(), 0755);
  auto pid = start_detached(script, {(dir / "sid").string()});
  ASSERT_TRUE(pid) << pid.error();
  test::wait_status(*pid);
  ASSERT_TRUE(fs::exists(dir / "sid"));
  EXPECT_EQ(std::stol(read_all(dir / "sid")), *pid);  // a session of its own: sid == pid

  std::ofstream(dir / "broken", std::ios::binary) << read_all("/proc/self/exe").substr(0, 64);
  ::chmod((dir / "broken").c_str(), 0755);
  EXPECT_FALSE(start_detached(dir / "broken", {}));
  EXPECT_FALSE(start_detached(dir / "missing", {}));
}

// The standard signals (1 to 31) in the mask `field` of a /proc status text; all of them when
// the text has no such mask.
unsigned long long standard_signals(const std::string& status, const std::string& field) {
  const auto at = status.find(field);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + field.size()), nullptr, 16) & 0x7fffffffull;
}

// The programs the companion starts begin as from a shell: with no signal blocked or ignored,
// whatever the companion's own handling (it blocks the signals that ask it to quit), so that the
// desktop's and the person's signals reach them.
TEST(ChildProcesses, StartWithNoSignalBlockedOrIgnored) {
  test::TempDir dir;
  // Writes the blocked and the ignored masks of its own process to the file `$1`. The shell
  // reads them itself: dash blocks every signal at moments of its wait for a program it started,
  // and such a program (a grep) reading the shell's masks could find them so.
  const fs::path probe = dir / "probe";
  std::ofstream(probe) << "#!/bin/sh\nout=\"$1\"\n"
                          "while read -r name mask; do\n"
                          "  case \"$name\" in SigBlk:|SigIgn:) echo \"$name $mask\" ;; esac\n"
                          "done < /proc/$$/status > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  ::chmod(probe.c_str(), 0755);
  // The desktop's opener, which the browser is started through: the same probe.
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "xdg-open")
      << "#!/bin/sh\nexec '" << probe.string() << "' '" << (dir / "xdg-open.out").string() << "'\n";
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);

  sigset_t quits;
  sigemptyset(&quits);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quits, sig);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &quits, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction hup_before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hup_before), 0);
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path_before).c_str(), 1);

  const std::pair<const char*, std::function<std::string(const fs::path&)>> cases[] = {
      {"run_program",
       [&](const fs::path& out) {
         (void)run_program(probe.string(), {out.string()}, std::chrono::seconds(60));
         return read_all(out);
       }},
      {"start_detached",
       [&](const fs::path& out) {
         auto pid = start_detached(probe, {out.string()});
         if (pid) test::wait_status(*pid);
         return read_all(out);
       }},
      {"open_in_browser",
       [&](const fs::path&) {
         (void)open_in_browser("https://example.org/");
         return read_all(dir / "xdg-open.out");
       }},
  };
  std::vector<std::pair<const char*, std::string>> seen;
  for (const auto& [name, start] : cases) {
    seen.emplace_back(name, start(dir / name));
  }

  ::setenv("PATH", path_before.c_str(), 1);
  ::sigaction(SIGHUP, &hup_before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The standard signals, 1 to 31: the C library keeps its own real-time ones for itself.
  for (const auto& [name, masks] : seen) {
    EXPECT_EQ(standard_signals(masks, "SigBlk:"), 0u) << name << "\n" << masks;
    EXPECT_EQ(standard_signals(masks, "SigIgn:"), 0u) << name << "\n" << masks;
  }
}

// Whether the process `pid` has ended (gone, or a zombie that its parent has yet to reap).
bool ended(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z';
}

// Waits until each of `pids` has ended; one that has not is killed, for whatever a failure left.
void expect_ended(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    SCOPED_TRACE(pid);
    const auto reaped_by = std::chrono::steady_clock::now() + test::time_left();
    while (!ended(pid) && std::chrono::steady_clock::now() < reaped_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended(pid));
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

// The pids a script below wrote to `file` (its own and its sleeper's), once it has.
std::vector<pid_t> pids_in(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + test::time_left();
  while (!fs::exists(file) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t shell = 0;
  pid_t sleeper = 0;
  std::istringstream(read_all(file)) >> shell >> sleeper;
  if (shell <= 0 || sleeper <= 0) return {};
  return {shell, sleeper};
}

// The executable script `name` in `dir`, saying `text`.
fs::path script_in(const test::TempDir& dir, const char* name, const char* text) {
  const fs::path script = dir / name;
  std::ofstream(script) << text;
  ::chmod(script.c_str(), 0755);
  return script;
}

// Scripts that start a program sleeping longer than any test runs, write both pids to the file
// `$1` and wait: one as long as its output is open, one that has closed its output first.
struct SlowScript {
  const char* name;
  const char* text;
};
constexpr SlowScript kSlowScripts[] = {
    {"keeps its output open",
     "#!/bin/sh\nsleep 100000 &\necho \"$$ $!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\nwait\n"},
    {"closes its output",
     "#!/bin/sh\nexec >/dev/null\nsleep 100000 &\n"
     "echo \"$$ $!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\nwait\n"},
};

// A program that a blocking job runs ends, with the program it started, as the runtime shuts
// down, whether or not it has closed its output: the shutdown need not leave the job behind, and
// nothing the job started outlives it. A program the job would run after that does not start,
// not even for a moment: its file is never opened to be run.
TEST(RunProgram, EndsWithWhatItStartedAsTheRuntimeShutsDown) {
  namespace rt = corvane::runtime;
  for (const auto& [name, text] : kSlowScripts) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path script = script_in(dir, "slow", text);
    const fs::path later = script_in(dir, "later", "#!/bin/sh\nsleep 100000\n");
    // The kernel tells of the open that runs a program before the program can do anything.
    const int opens = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, later.c_str(), IN_OPEN), 0);
    const fs::path pids = dir / "pids";
    using Run = std::expected<std::string, ProgramError>;
    auto runs = std::make_shared<std::promise<std::pair<Run, Run>>>();
    auto ran = runs->get_future();
    std::function<void()> work = [runs, script, pids, later] {
      auto first = run_program(script.string(), {pids.string()}, std::chrono::hours(1));
      auto second = run_program(later.string(), {}, std::chrono::hours(1));
      runs->set_value({std::move(first), std::move(second)});
    };
    rt::Runtime runtime;
    runtime.spawn([](std::function<void()> work) -> rt::Task<void> {
      auto job = rt::blocking(std::move(work));
      co_await std::move(job);
    }(std::move(work)));
    const std::vector<pid_t> started = pids_in(pids);
    ASSERT_EQ(started.size(), 2u);

    EXPECT_TRUE(runtime.shutdown(test::time_left()));
    ASSERT_EQ(ran.wait_for(test::time_left()), std::future_status::ready);
    const auto [first, second] = ran.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ProgramError::Kind::stopped) << first.error().text;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ProgramError::Kind::stopped) << second.error().text;
    inotify_event opened[4];
    EXPECT_LT(::read(opens, opened, sizeof opened), 0) << "the later program was run";
    ::close(opens);
    expect_ended(started);
  }
}

// A program still running at its limit is killed with what it started, whether or not it has
// closed its output, and said to have run out of time.
TEST(RunProgram, EndsWithWhatItStartedAtItsLimit) {
  for (const auto& [name, text] : kSlowScripts) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path script = script_in(dir, "slow", text);
    const fs::path pids = dir / "pids";
    // Long enough for the script to start and write its pids, on a busy machine too.
    const auto ran = run_program(script.string(), {pids.string()}, std::chrono::seconds(3));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, ProgramError::Kind::timed_out) << ran.error().text;
    const std::vector<pid_t> started = pids_in(pids);
    ASSERT_EQ(started.size(), 2u);
    expect_ended(started);
  }
}

}  // namespace
}  // namespace corvane::desktop
