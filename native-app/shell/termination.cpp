#include "native-app/shell/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/runtime/fd.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::shell::termination {

namespace rt = corvane::runtime;

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_write_end = -1;
std::atomic<bool> g_asked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Async-signal-safe only: write(2) and sigaction(2).
void on_signal(int) {
  const int saved = errno;
  g_asked.store(true);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &fallback, nullptr);
  const char byte = 1;
  (void)::write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<int, std::string> install() {
  static std::expected<int, std::string> installed = []() -> std::expected<int, std::string> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return std::unexpected("The quit on SIGTERM is unavailable: " +
                             std::string(std::strerror(errno)));
    }
    g_write_end = fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
    return fds[0];
  }();
  return installed;
}

const std::atomic<bool>& asked() {
  return g_asked;
}

rt::Task<void> quit_on_signal(int fd, ShellSender sender) {
  auto wake = std::make_shared<rt::Notify>();
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      send_quit(sender);
      co_return;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) co_return;
    co_await rt::wait_fd(fd, rt::FdInterest::readable, wake, std::nullopt);
  }
}

}  // namespace corvane::shell::termination
