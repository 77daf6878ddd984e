#include "native-app/shell/termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/runtime/fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::shell::termination {

namespace rt = corvane::runtime;

namespace {

constexpr std::chrono::milliseconds kAgain{50};

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Whether one of the three has been sent and no thread has taken it yet: blocked in every
// thread, it stays pending for the process until the signal descriptor is read.
bool pending() {
  sigset_t set;
  if (::sigpending(&set) != 0) return false;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigismember(&set, sig) == 1) return true;
  }
  return false;
}

// Ends the process as `sig` does by default, as an unblocked signal without a handler would.
[[noreturn]] void end_by(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);  // pending for this thread, which lets it through
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::_Exit(128 + sig);
}

}  // namespace

void block() {
  const sigset_t set = quit_signals();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &fallback, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<int, std::string> install() {
  static std::expected<int, std::string> installed = []() -> std::expected<int, std::string> {
    const sigset_t set = quit_signals();
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
      return std::unexpected("The quit on SIGTERM is unavailable: " +
                             std::string(std::strerror(errno)));
    }
    return fd;
  }();
  return installed;
}

bool asked() {
  return pending();
}

rt::Task<void> quit_on_signal(int fd, ShellSender sender) {
  auto wake = std::make_shared<rt::Notify>();
  bool quit = false;
  bool taken = false;
  for (;;) {
    // The quit, launches refused first, is asked while the signal is still pending: from the
    // moment it was sent, a launch meets one or the other. Only then is the signal taken.
    if (!quit && pending()) {
      send_quit(sender);
      quit = true;
    }
    if (quit) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) {
        // The first one asked for the quit; the next ends a quit that is stuck.
        if (taken) end_by(static_cast<int>(info.ssi_signo));
        taken = true;
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) co_return;
    }
    const rt::FdWake woke = co_await rt::wait_fd(fd, rt::FdInterest::readable, wake, std::nullopt);
    // Readable with nothing pending for the process: a signal sent to one thread alone, which
    // this task cannot take. Looked at again a little later rather than at once.
    if (woke == rt::FdWake::ready && !quit && !pending()) co_await rt::sleep(kAgain);
  }
}

}  // namespace corvane::shell::termination
