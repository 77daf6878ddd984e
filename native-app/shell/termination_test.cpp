#include "native-app/shell/termination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "native-app/shell/instance.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/launch_offer.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;
using namespace std::chrono_literals;

// Each step of the child below ends it with its own status when it fails.
void check(bool ok, int status) {
  if (!ok) std::_Exit(status);
}

// The process's life in the test below: the instance it owns is offered launches before and
// after `sig` is sent, and the quit arrives; each failed step ends it with its own status.
[[noreturn]] void quit_signal_with_an_instance(int sig) {
  termination::block();
  test::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  const fs::path data = tmp.path() / "data";
  rt::Runtime runtime;
  auto [tx, rx] = rt::channel<instance::Event>(8);
  const instance::EventSink launches(tx, &termination::asked);
  auto owner = instance::acquire(runtime, data, instance::Open{}, kInstalledKind, true, launches);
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
  runtime.spawn(termination::quit_on_signal(*signals, ShellSender(shell_tx, launches)));
  auto quit = runtime.block_on(rt::timeout(60s, shell_rx.recv()));
  check(quit && *quit && **quit == ShellEvent::quit(), 9);
  check(!launches.open() && test::offer_open(socket) == test::answers(false), 10);

  std::error_code gone;
  fs::remove_all(tmp.path(), gone);  // the process ends without its destructors
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(60s);
  std::_Exit(11);
}

// A quit signal counts from the moment it is sent: while it is pending, before any thread has
// run on it (the runtime's task that reads it is not even started), the instance refuses the
// launches it would take. The task then asks the quit, the signal taken; a second signal ends the
// process at once, as a quit that is stuck. Run in a process of its own, whose every thread
// blocks the three signals from the start.
TEST(Termination, ASignalSentRefusesLaunchesBeforeAnyThreadRunsOnIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    EXPECT_EXIT(quit_signal_with_an_instance(sig), ::testing::KilledBySignal(SIGTERM), "");
  }
}

}  // namespace
}  // namespace corvane::shell
