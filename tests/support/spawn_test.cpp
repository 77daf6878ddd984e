#include "tests/support/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/slowdown.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

// Whether the process `pid` has ended (gone, or a zombie not yet reaped by its new parent).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat.compare(state + 2, 1, "Z") == 0;
}

// A test process that dies (here killed, as a crash or a time-out ends it) takes the children
// it started with it, so none of them keeps ctest's output open: the reader sees its end.
TEST(Spawn, AChildEndsWithTheTestThatStartedItAndLeavesItsOutputClosed) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ChildProcess test_process(Spawn{.argv = {CORVANE_SPAWN_PROBE, "orphan", "/bin/sleep", "60"},
                                  .io = {Io::from(1, out[1]), Io::from(2, out[1])}});
  ::close(out[1]);
  EXPECT_EQ(test_process.wait(10s), 128 + SIGKILL);

  std::string output;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + kSanitizedSlowdown * 10s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    closed = n == 0;
  }
  ::close(out[0]);
  EXPECT_TRUE(closed) << "the child still holds the output: " << output;
  const pid_t child = static_cast<pid_t>(std::atoi(output.c_str()));
  ASSERT_GT(child, 0) << output;
  // Its output closes as it exits, a moment before it is a zombie.
  for (int i = 0; i < 3000 && !ended(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(child));
  if (!ended(child)) ::kill(child, SIGKILL);
}

// A child the test stops stays stopped when the group of the test's process is orphaned, as it is
// when the shell that started the run exits: in that group it would be sent SIGHUP and SIGCONT,
// and end.
TEST(Spawn, AStoppedChildOutlivesTheShellThatStartedTheRun) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ChildProcess run(Spawn{.argv = {CORVANE_SPAWN_PROBE, "stopped", "/bin/sleep", "600"},
                         .io = {Io::from(0, in[0]), Io::from(1, out[1])}});
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + time_left();
  while (!said.ends_with("orphaned\n") && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_TRUE(said.ends_with("orphaned\n")) << said;
  const pid_t child = static_cast<pid_t>(std::atoi(said.c_str()));
  ASSERT_GT(child, 0) << said;
  // The kernel's signals go as the shell exits, before its end is seen.
  std::ifstream in_stat("/proc/" + std::to_string(child) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in_stat)), {});
  const auto state = stat.rfind(") ");
  ASSERT_NE(state, std::string::npos) << "the child has gone";
  EXPECT_EQ(stat[state + 2], 'T') << stat;
  ::close(in[1]);  // the run ends, and its child with it
  EXPECT_EQ(run.wait(time_left()), 0);
}

// The kernel kills a child when the thread that forked it ends; a child a test starts from a
// thread of its own lives on after that thread.
TEST(Spawn, AChildStartedFromAThreadOutlivesTheThread) {
  std::optional<ChildProcess> child;
  pid_t thread = 0;
  std::thread([&] {
    thread = ::gettid();
    child.emplace(std::vector<std::string>{"/bin/sleep", "30"});
  }).join();
  // The thread's task is gone once the kernel has sent its children's death signals.
  const fs::path task = "/proc/self/task/" + std::to_string(thread);
  for (int i = 0; i < 3000 && fs::exists(task); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fs::exists(task));
  EXPECT_EQ(child->wait(300ms), std::nullopt);
}

TEST(Spawn, AChildGetsItsRedirectionsEnvironmentAndTheCallersSignalMask) {
  TempDir dir;
  // Descriptor 3 as a copy of the output, as Xvfb's -displayfd takes one.
  const Finished run_out =
      run({.argv = {"/bin/sh", "-c", "echo out; echo three >&3; echo \"$ONLY\" >&2"},
           .environment = {"ONLY=given"},
           .inherit_environment = false,
           .io = {Io::from(3, 1), Io::append(2, (dir / "err").string())}});
  EXPECT_EQ(run_out.status, 0);
  EXPECT_EQ(run_out.out, "out\nthree\n");
  std::ifstream err(dir / "err");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err)), {}), "given\n");

  // A signal the starting thread blocks stays blocked in the child (SigBlk in its status).
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  const Finished status = run({.argv = {"/bin/grep", "^SigBlk", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const std::string mask = status.out.substr(status.out.find_last_of(" \t") + 1);
  ASSERT_FALSE(mask.empty()) << status.out;
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 1ull << (SIGUSR1 - 1))
      << status.out;

  errno = 0;
  EXPECT_EQ(spawn({.argv = {"corvane-no-such-program"}}), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(spawn({.argv = {dir.path().string()}}), -1);  // a folder: the exec fails
  EXPECT_EQ(errno, EACCES);
}

// A test started with signals ignored (in the background of a script, under nohup) starts its
// children with them at their default: the signal a test sends them ends them.
TEST(Spawn, AChildStartsWithTheSignalsTheTestIgnoresAtTheirDefault) {
  const std::vector<int> signals = {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1};
  std::vector<struct sigaction> before(signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(signals[i], &ignore, &before[i]);
  }
  const Finished status = run({.argv = {"/bin/grep", "^SigIgn", "/proc/self/status"}});
  ChildProcess child({"/bin/sleep", "60"});
  for (std::size_t i = 0; i < signals.size(); ++i) ::sigaction(signals[i], &before[i], nullptr);

  const std::string mask = status.out.substr(status.out.find_last_of(" \t") + 1);
  ASSERT_FALSE(mask.empty()) << status.out;
  EXPECT_EQ(std::stoull(mask, nullptr, 16), 0u) << status.out;
  child.wait_until_started();
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.wait(kSanitizedSlowdown * 60s), 128 + SIGINT);
}

// A wait for a child that does not end fails the test, saying so, and kills the child.
TEST(Spawn, AWaitForAChildThatDoesNotEndFailsTheTestAndKillsIt) {
  const pid_t child = spawn({.argv = {"/bin/sleep", "60"}});
  ASSERT_GT(child, 0);
  int status = -1;
  EXPECT_NONFATAL_FAILURE(status = wait_exit(child, 50ms), "still ran after");
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(wait_exit(spawn({.argv = {"/bin/sh", "-c", "exit 3"}})), 3);
}

// A child that has ended keeps its number and its status: a test that asks again, or signals it
// late, meets that child, not every process of the user (kill(-1)) or a wait that never ends.
TEST(Spawn, AChildThatHasEndedKeepsItsNumberAndItsStatus) {
  ChildProcess child({"/bin/sh", "-c", "exit 3"});
  const pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(child.wait(kSanitizedSlowdown * 60s), 3);
  EXPECT_EQ(child.pid(), pid);
  EXPECT_EQ(child.wait(0ms), 3);
}

// A sanitized test's children end with the sanitizer's status after a report, and a child that
// ends so fails the test, whichever way the test learns how it ended.
TEST(Spawn, AChildsSanitizerReportFailsTheTest) {
  if (!kSanitized) GTEST_SKIP() << "only a build with a sanitizer makes reports";
  const std::string env = run({.argv = {"/usr/bin/env"}, .inherit_environment = false}).out;
  EXPECT_NE(env.find("exitcode=" + std::to_string(kSanitizerStatus) + "\n"), std::string::npos)
      << env;

  TempDir dir;
  const std::string log = (dir / "probe.err").string();
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess probe(
            Spawn{.argv = {CORVANE_SPAWN_PROBE, "report"}, .io = {Io::file(2, log)}});
        EXPECT_EQ(probe.wait(60s), kSanitizerStatus);
      },
      "a sanitizer's report");
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess probe(Spawn{.argv = {CORVANE_SPAWN_PROBE, "report"}, .io = {Io::null(2)}});
        for (int i = 0; i < 6000 && !ended(probe.pid()); ++i) std::this_thread::sleep_for(10ms);
      },
      "ended with status 66");
  EXPECT_NONFATAL_FAILURE((void)run({.argv = {CORVANE_SPAWN_PROBE, "report"}, .io = {Io::null(2)}}),
                          "ended with status 66");
}

// ThreadSanitizer's suppressions of uninstrumented libraries leave the Wayland client library's
// lock seen: the watch of the compositor's end takes its own lock and the library's, and the two
// taken in both orders again fail the companion's test on a compositor.
TEST(Spawn, TheSuppressionsLeaveTheWaylandLibrarysLockSeen) {
  if (!kThreadSanitized) GTEST_SKIP() << "only ThreadSanitizer follows locks";
  TempDir dir;
  const std::string log = (dir / "probe.err").string();
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess probe(Spawn{
            .argv = {CORVANE_SPAWN_PROBE, "inversion"},
            .environment = {"TSAN_OPTIONS=suppressions=" CORVANE_TSAN_SUPPRESSIONS ":exitcode=66"},
            .io = {Io::file(2, log)}});
        EXPECT_EQ(probe.wait(60s), kSanitizerStatus);
      },
      "a sanitizer's report");
  std::ifstream in(log);
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(report.find("ThreadSanitizer: lock-order-inversion"), std::string::npos) << report;
}

TEST(Spawn, SanitizerReportsAreFoundByTheirSummary) {
  EXPECT_EQ(sanitizer_report("SUMMARY: ThreadSanitizer: data race app.cpp:12 in f\nmore\n"),
            "SUMMARY: ThreadSanitizer: data race app.cpp:12 in f");
  EXPECT_EQ(sanitizer_report("x\nSUMMARY: AddressSanitizer: 12 byte(s) leaked in 1 allocation(s)."),
            "SUMMARY: AddressSanitizer: 12 byte(s) leaked in 1 allocation(s).");
  EXPECT_EQ(sanitizer_report("SUMMARY: 3 tests\nSUMMARY: nothing: here"), std::nullopt);
  EXPECT_EQ(sanitizer_report(std::string(1 << 20, 'x')), std::nullopt);

  // One found in a child's output fails the test, also when the child did not end by itself
  // (a report made before the test kills it).
  TempDir dir;
  const fs::path log = dir / "child.err";
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child(
            Spawn{.argv = {"/bin/sh", "-c",
                           "echo 'SUMMARY: ThreadSanitizer: data race' >&2; exec sleep 30"},
                  .io = {Io::file(2, log.string())}});
        for (int i = 0; i < 1000 && fs::file_size(log) == 0; ++i) {
          std::this_thread::sleep_for(10ms);
        }
      },
      "made a sanitizer's report");
}

}  // namespace
}  // namespace corvane::test
