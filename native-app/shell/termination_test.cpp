#include "native-app/shell/termination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "native-app/shell/instance.hpp"
#include "native-core/backend/curl_library.hpp"
#include "platform/desktop/browser.hpp"
#include "platform/desktop/launcher.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "tests/support/launch_offer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;
using namespace std::chrono_literals;

// Each step of the child below ends it with its own status when it fails.
void check(bool ok, int status) {
  if (!ok) std::_Exit(status);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `done` comes true within a minute.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds the signal's task between its two steps until the test lets it go.
rt::Task<void> hold_here(std::shared_ptr<rt::Notify> held, std::shared_ptr<rt::Notify> go) {
  held->notify_one();
  co_await go->notified();
}

// The process's life in the test below: the instance it owns is offered launches before and
// after `sig` is sent, and while the quit is taken; each failed step ends it with its own status.
[[noreturn]] void quit_signal_with_an_instance(int sig) {
  termination::block();
  test::TempDir tmp{test::ShortPath{}};  // short whatever TMPDIR is: the socket is made under it
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  const fs::path data = tmp.path() / "data";
  rt::Runtime runtime;
  auto [tx, rx] = rt::channel<instance::Event>(8);
  const instance::EventSink launches(tx, &termination::asked);
  auto owner = instance::acquire(runtime, instance::DataDirectory(data), instance::Open{},
                                 kInstalledKind, true, launches);
  check(owner && std::holds_alternative<instance::Guard>(*owner), 2);
  const fs::path socket = instance::socket_name(data);
  check(test::offer_open(socket) == test::answers(true), 3);
  check(rx.try_recv().has_value(), 4);

  ::kill(::getpid(), sig);
  check(termination::asked(), 5);
  check(test::offer_open(socket) == test::answers(false), 6);
  check(!rx.try_recv(), 7);

  auto signals = termination::install();
  check(signals && ::fcntl(*signals, F_GETFD) == FD_CLOEXEC, 8);
  auto [shell_tx, shell_rx] = rt::channel<ShellEvent>(kShellChannelCapacity);
  auto held = std::make_shared<rt::Notify>();
  auto go = std::make_shared<rt::Notify>();
  runtime.spawn(termination::quit_on_signal(*signals, ShellSender(shell_tx, launches),
                                            [held, go] { return hold_here(held, go); }));
  // Between the quit and the signal it took, a launch meets one or the other.
  check(runtime.block_on(rt::timeout(60s, held->notified())).has_value(), 9);
  check(test::offer_open(socket) == test::answers(false), 10);
  go->notify_one();
  check(eventually([] { return !termination::asked(); }), 11);
  const auto quit = shell_rx.try_recv();
  check(quit && *quit == ShellEvent::quit(), 12);
  check(!launches.open() && test::offer_open(socket) == test::answers(false), 13);

  runtime.shutdown(5s);
  std::error_code gone;
  fs::remove_all(tmp.path(), gone);  // the process ends without its destructors
  std::_Exit(0);
}

// A quit signal counts from the moment it is sent: while it is pending, before any thread has
// run on it (the runtime's task that reads it is not even started), the instance refuses the
// launches it would take, and so it does while the task, having asked the quit, takes the
// signal. Run in a process of its own, whose every thread blocks the three signals from the
// start.
TEST(Termination, ASignalSentRefusesLaunchesBeforeAnyThreadRunsOnIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    EXPECT_EXIT(quit_signal_with_an_instance(sig), ::testing::ExitedWithCode(0), "");
  }
}

// How the quit signals of a test below come, on a virtual clock from the first one's.
struct Signals {
  int first;
  int second;
  // When the second comes: zero when it is sent with the first.
  std::chrono::milliseconds after;
  // What is sent once the quit has run for 10 min, when the process is still there.
  int last;
};

// The first signal asks the quit, once; the second either comes together with it, or later,
// ending the process once the quit has run for what a quit takes, without a further signal.
// "quitting" goes to standard error as the quit reaches that; a signal after that ends the
// process at once.
[[noreturn]] void signals_during_a_quit(Signals sent) {
  termination::block();
  rt::Runtime runtime(rt::Runtime::virtual_time(rt::AutoAdvance::no));
  auto [tx, rx] = rt::channel<instance::Event>(8);
  const instance::EventSink launches(tx, &termination::asked);
  auto signals = termination::install();
  check(signals.has_value(), 2);
  auto [shell_tx, shell_rx] = rt::channel<ShellEvent>(kShellChannelCapacity);
  runtime.spawn(termination::quit_on_signal(*signals, ShellSender(shell_tx, launches)));
  ::kill(::getpid(), sent.first);
  if (sent.after == 0ms) ::kill(::getpid(), sent.second);
  check(eventually([] { return !termination::asked(); }), 3);
  const auto quit = shell_rx.try_recv();
  check(quit && *quit == ShellEvent::quit() && !shell_rx.try_recv(), 4);
  if (sent.after > 0ms) {
    runtime.advance(sent.after);
    ::kill(::getpid(), sent.second);
    check(eventually([] { return !termination::asked(); }), 5);
  }
  runtime.advance(termination::kStuckAfter - sent.after - 1ms);
  std::fputs("quitting\n", stderr);
  runtime.advance(1ms);
  runtime.advance(10min);
  ::kill(::getpid(), sent.last);
  std::this_thread::sleep_for(60s);
  std::_Exit(6);
}

// A service manager stopping a login's scope sends SIGTERM and at once SIGHUP; `timeout` signals
// the process and then its group. A person's Ctrl+C at a quit that hangs comes seconds later.
TEST(Termination, SignalsThatComeTogetherAreOneQuitAndALaterOneEndsTheQuitOnceStuck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    Signals sent;
    int ends_by;
  };
  const Row rows[] = {
      {{SIGTERM, SIGHUP, 0ms, SIGINT}, SIGINT},
      {{SIGHUP, SIGTERM, 0ms, SIGINT}, SIGINT},
      {{SIGTERM, SIGTERM, 0ms, SIGINT}, SIGINT},
      {{SIGTERM, SIGHUP, termination::kTogether - 1ms, SIGINT}, SIGINT},
      {{SIGTERM, SIGINT, termination::kTogether, SIGHUP}, SIGINT},
      {{SIGINT, SIGINT, 3s, SIGTERM}, SIGINT},
      {{SIGTERM, SIGHUP, termination::kStuckAfter - 1ms, SIGINT}, SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(::strsignal(row.sent.first)) + ", " + ::strsignal(row.sent.second) +
                 " after " + std::to_string(row.sent.after.count()) + " ms");
    EXPECT_EXIT(signals_during_a_quit(row.sent), ::testing::KilledBySignal(row.ends_by),
                "quitting");
  }
}

// What the session bus's launcher does in the test below: ends or hangs with nothing said, or
// gives the address and then runs on, or ends leaving a helper that keeps its output open.
enum class Launcher {
  ends,
  hangs_until_a_quit,
  hangs,
  answers_and_runs_on,
  answers_leaving_a_helper
};

// The address the answering launchers give.
constexpr char kGivenAddress[] = "unix:path=/run/user/1000/display-bus";

// How long the test below waits for the bus, on the runtime's virtual clock.
constexpr std::chrono::milliseconds kBusLimit{2000};

rt::Task<void> wait_for_the_bus(std::chrono::milliseconds limit, std::shared_ptr<rt::Notify> quit,
                                std::shared_ptr<std::atomic<bool>> done,
                                std::shared_ptr<std::string> found) {
  auto race = rt::first_of(termination::autolaunch_session_bus(limit), quit->notified());
  auto [bus, quitted] = co_await std::move(race);
  (void)quitted;
  if (bus) *found = bus->address;
  *done = true;
}

// The bus for the display is started by dbus-launch with the machine's id; the wait for it
// (the runtime's clock is virtual) ends once the launcher has given the address, whatever keeps
// its output open after that, or as it ends, at a quit or at the limit, and leaves no launcher
// running.
[[noreturn]] void autolaunch_a_bus(Launcher launcher, const std::string& machine_id) {
  termination::block();
  test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const fs::path said = tmp.path() / "said";
  const fs::path helper = tmp.path() / "helper";
  {
    std::ofstream script(bin / "dbus-launch");
    script << "#!/bin/sh\necho \"$$ $*\" > '" << said.string() << ".new'\nmv '" << said.string()
           << ".new' '" << said.string() << "'\n";
    // dbus-launch's binary syntax begins with the address and its NUL.
    // The helper, which keeps the output open, is known before the answer: the wait may end the
    // launcher once it has that.
    if (launcher == Launcher::answers_leaving_a_helper) {
      script << "sleep 600 &\necho $! > '" << helper.string() << ".new'\nmv '" << helper.string()
             << ".new' '" << helper.string() << "'\n";
    }
    if (launcher == Launcher::answers_and_runs_on ||
        launcher == Launcher::answers_leaving_a_helper) {
      script << "printf '%s\\0' '" << kGivenAddress << "'\n";
    }
    const bool ends = launcher == Launcher::ends || launcher == Launcher::answers_leaving_a_helper;
    script << (ends ? "exit 0\n" : "exec sleep 600\n");
  }
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("DISPLAY", ":97", 1);
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  rt::Runtime runtime(rt::Runtime::virtual_time(rt::AutoAdvance::no));
  auto quit = std::make_shared<rt::Notify>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto found = std::make_shared<std::string>();
  // The quit, or the address, comes long before the limit, whichever clock a wait would read.
  const auto limit = launcher == Launcher::hangs ? kBusLimit : 1h;
  runtime.spawn(wait_for_the_bus(limit, quit, done, found));
  check(eventually([&] { return fs::exists(said); }), 2);
  std::ifstream in(said);
  pid_t pid = 0;
  std::string words;
  in >> pid;
  std::getline(in >> std::ws, words);
  check(words == "--autolaunch " + machine_id + " --binary-syntax --close-stderr", 3);
  switch (launcher) {
    case Launcher::ends:
      break;
    case Launcher::hangs_until_a_quit:
      check(!*done && ::kill(pid, 0) == 0, 4);
      quit->notify_one();
      break;
    case Launcher::hangs:
      runtime.advance(kBusLimit - 1ms);
      check(!*done && ::kill(pid, 0) == 0, 5);
      runtime.advance(1ms);
      break;
    case Launcher::answers_and_runs_on:
    case Launcher::answers_leaving_a_helper:
      break;
  }
  const bool ended = eventually([&] { return done->load(); });
  // The helper, like the bus a real launcher leaves, outlives the wait; here it goes with the
  // test, as does a launcher a failed wait left running, which would hold the test's output.
  pid_t helper_pid = 0;
  if (launcher == Launcher::answers_leaving_a_helper) {
    std::ifstream(helper) >> helper_pid;
    if (helper_pid > 0) ::kill(helper_pid, SIGKILL);
  }
  if (!ended) ::kill(pid, SIGKILL);
  check(ended, 6);
  check(!fs::exists("/proc/" + std::to_string(pid)), 7);
  const bool answers =
      launcher == Launcher::answers_and_runs_on || launcher == Launcher::answers_leaving_a_helper;
  check(*found == (answers ? kGivenAddress : ""), 8);
  check(launcher != Launcher::answers_leaving_a_helper || helper_pid > 0, 9);
  runtime.shutdown(5s);
  std::error_code gone;
  fs::remove_all(tmp.path(), gone);
  std::_Exit(0);
}

TEST(Termination, TheWaitForTheSessionBusEndsWithItsAddressItsLauncherAQuitOrItsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string machine_id;
  for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::ifstream in(file);
    if (std::getline(in, machine_id) && machine_id.size() == 32) break;
    machine_id.clear();
  }
  if (machine_id.empty()) GTEST_SKIP() << "this machine has no id for its session buses";
  for (const Launcher launcher :
       {Launcher::ends, Launcher::hangs_until_a_quit, Launcher::hangs,
        Launcher::answers_and_runs_on, Launcher::answers_leaving_a_helper}) {
    SCOPED_TRACE(static_cast<int>(launcher));
    EXPECT_EXIT(autolaunch_a_bus(launcher, machine_id), ::testing::ExitedWithCode(0), "");
  }
}

// What a program the companion starts sees of the session bus once the start has settled it
// (`found`: the address dbus-launch gave, empty where it gave none), in each way the companion
// starts one: a program it reads (xdg-mime), the browser (xdg-open) and a program that outlives
// it (the updater's relaunch). Each must see the found bus, or the person's environment: none.
[[noreturn]] void start_programs_once_the_bus_is_settled(const std::string& found) {
  test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // Each says its DBUS_SESSION_BUS_ADDRESS in a file, or "unset": `says` in the one its first
  // word names, xdg-open (given the page) in `browsed`.
  const fs::path browsed = tmp.path() / "browsed";
  const auto write = [](const fs::path& script, const std::string& into) {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s' \"${DBUS_SESSION_BUS_ADDRESS-unset}\" > \"" << into
        << ".new\"\nmv \"" << into << ".new\" \"" << into << "\"\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  };
  const fs::path says = bin / "says";
  write(says, "$1");
  write(bin / "xdg-open", browsed.string());
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  termination::use_session_bus({.needed = true, .address = found});
  const std::string own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  check(own == (found.empty() ? termination::kNoSessionBus : found), 2);

  const std::string seen = found.empty() ? "unset" : found;
  const fs::path read = tmp.path() / "read";
  check(desktop::run_program("says", {read.string()}, test::time_left()).has_value(), 3);
  check(slurp(read) == seen, 4);
  check(desktop::open_in_browser("https://example.invalid/").has_value(), 5);
  check(slurp(browsed) == seen, 6);
  const fs::path relaunched = tmp.path() / "relaunched";
  check(desktop::start_detached(says, {relaunched.string()}).has_value(), 7);
  const auto deadline = std::chrono::steady_clock::now() + test::time_left();
  while (!fs::exists(relaunched) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  check(slurp(relaunched) == seen, 8);
  std::error_code gone;
  fs::remove_all(tmp.path(), gone);
  std::_Exit(0);
}

TEST(Termination, ProgramsTheCompanionStartsSeeTheFoundSessionBusOrThePersonsEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::string found : {"", "unix:path=/run/user/1000/display-bus"}) {
    SCOPED_TRACE(found.empty() ? "no bus found" : found);
    EXPECT_EXIT(start_programs_once_the_bus_is_settled(found), ::testing::ExitedWithCode(0), "");
  }
}

// A program started by fork and exec, as a library starts one (GLib's autolaunch of the session
// bus), begins with none of the three blocked.
[[noreturn]] void fork_a_program() {
  termination::block();
  int out[2];
  check(::pipe(out) == 0, 2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execlp("cat", "cat", "/proc/self/status", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string status;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) status.append(buf, static_cast<std::size_t>(n));
  int ended = 0;
  check(::waitpid(pid, &ended, 0) == pid && WIFEXITED(ended) && WEXITSTATUS(ended) == 0, 3);
  const auto at = status.find("SigBlk:\t");
  check(at != std::string::npos, 4);
  const unsigned long long blocked = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) check((blocked & (1ULL << (sig - 1))) == 0, 5);
  sigset_t own;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &own);
  check(sigismember(&own, SIGTERM) == 1, 6);  // the companion's own threads still block them
  std::_Exit(0);
}

TEST(Termination, AForkedProgramBeginsWithTheQuitSignalsUnblocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_a_program(), ::testing::ExitedWithCode(0), "");
}

// What comes during the end of the process's wait for its requests.
enum class DuringTheWait { nothing, the_quits_second_signal, a_signal };

std::atomic<bool> g_use_ended{false};

// A thread inside the HTTP library as the process ends, as one still loading it, which no stop
// cuts short: its use ends a moment after the wait began, or never when a signal should end
// the wait. The process ends with 0 once it waited for the use, with end_requests's status 3
// when that ended it first.
[[noreturn]] void end_with_a_request_under_way(DuringTheWait during) {
  termination::block();
  if (during == DuringTheWait::the_quits_second_signal) {
    // The quit came by SIGTERM, taken on the runtime, which has shut down since.
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<instance::Event>(8);
    const instance::EventSink launches(tx, &termination::asked);
    auto [shell_tx, shell_rx] = rt::channel<ShellEvent>(kShellChannelCapacity);
    runtime.spawn(
        termination::quit_on_signal(*termination::install(), ShellSender(shell_tx, launches)));
    ::kill(::getpid(), SIGTERM);
    check(eventually([] { return !termination::asked(); }), 2);
    runtime.shutdown(5s);
  }
  std::atomic<bool> in{false};
  std::thread([&in, during] {
    http::CurlUse use;
    in = true;
    const std::stop_token ending = http::curl_ending();
    while (!ending.stop_requested()) std::this_thread::sleep_for(2ms);
    if (during != DuringTheWait::nothing) ::kill(::getpid(), SIGHUP);
    if (during == DuringTheWait::a_signal) {
      for (;;) std::this_thread::sleep_for(1h);
    }
    check(eventually([] { return !termination::asked(); }), 9);
    std::this_thread::sleep_for(200ms);
    g_use_ended = true;
  }).detach();
  check(eventually([&in] { return in.load(); }), 4);
  std::thread([] {
    std::this_thread::sleep_for(60s);
    std::_Exit(7);
  }).detach();
  const int status = termination::end_requests(3, 10min);
  std::_Exit(status == 3 && g_use_ended ? 0 : 8);
}

TEST(Termination, TheProcessEndsOnceItsRequestsHaveReturnedOrASignalEndsTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_with_a_request_under_way(DuringTheWait::nothing), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(end_with_a_request_under_way(DuringTheWait::the_quits_second_signal),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(end_with_a_request_under_way(DuringTheWait::a_signal), ::testing::ExitedWithCode(3),
              "still under way");
}

// The end of a run whose runtime left a blocking job running, held past the shut-down's limit
// (`left`), or whose runtime stopped in time: it ends with the run's status 3, and it runs
// exit()'s clean-up only where nothing of the runtime runs beside it (the clean-up ends the
// process with 9 here).
[[noreturn]] void end_a_run(bool left) {
  std::atexit([] { std::_Exit(9); });
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  {
    rt::Runtime runtime;
    runtime.spawn([](std::shared_ptr<std::latch> started,
                     std::shared_ptr<std::latch> release) -> rt::Task<void> {
      auto job = rt::blocking([started, release] {
        started->count_down();
        release->wait();
      });
      co_await std::move(job);
    }(started, release));
    started->wait();
    if (!left) release->count_down();
    runtime.shutdown(left ? 0ms : 60s);
  }
  std::exit(termination::end_requests(3, 10s));
}

TEST(Termination, TheEndRunsNoCleanUpBesideAJobTheRuntimeLeftRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_a_run(true), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(end_a_run(false), ::testing::ExitedWithCode(9), "");
}

}  // namespace
}  // namespace corvane::shell
