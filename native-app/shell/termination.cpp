#include "native-app/shell/termination.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "native-core/backend/curl_library.hpp"
#include "platform/common/log.hpp"
#include "platform/desktop/launcher.hpp"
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

// Filled by block() before any fork: the child's handler only reads it.
sigset_t g_blocked;

// A fork's child begins with the three unblocked: a program a library starts through fork and
// exec (GLib's autolaunch of the session bus, say) would otherwise keep them blocked and outlive
// the SIGTERM that ends it.
void unblock_in_child() {
  ::pthread_sigmask(SIG_UNBLOCK, &g_blocked, nullptr);
}

// The one rule of the process: the runtime's task and the end of the process take signals
// from the same descriptor, one after the other.
struct SharedRule {
  std::mutex mutex;
  QuitRule rule;
};

SharedRule& shared_rule() {
  static SharedRule& shared = *new SharedRule;
  return shared;
}

Taken take(runtime::Instant now, int signal) {
  SharedRule& shared = shared_rule();
  std::lock_guard lock(shared.mutex);
  return shared.rule.take(now, signal);
}

std::optional<QuitRule::Ending> ending() {
  SharedRule& shared = shared_rule();
  std::lock_guard lock(shared.mutex);
  return shared.rule.ending();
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

Taken QuitRule::take(runtime::Instant now, int signal) {
  if (!first_) {
    first_ = now;
    return Taken::quit;
  }
  const auto since = now - *first_;
  if (since >= kStuckAfter) return Taken::stuck;
  if (since < kTogether) return Taken::same_quit;
  if (!ending_) ending_ = Ending{*first_ + kStuckAfter, signal};
  return Taken::later;
}

void block() {
  const sigset_t set = quit_signals();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &fallback, nullptr);
  static const bool at_fork = [&set] {
    g_blocked = set;
    return ::pthread_atfork(nullptr, nullptr, &unblock_in_child) == 0;
  }();
  (void)at_fork;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Whether the desktop gives a session bus: its address, or one in XDG_RUNTIME_DIR.
bool bus_given() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  std::error_code ec;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  return runtime_dir && *runtime_dir &&
         std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec);
}

// The machine's id when the toolkit's D-Bus would autolaunch a session bus for this display, the
// desktop giving none: it names the bus for the display and user, as libdbus names it.
std::optional<std::string> autolaunch_id() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::ifstream in(file);
    char line[40] = {};
    if (!in.getline(line, sizeof line)) continue;
    const std::string id = line;
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) break;
    return id;
  }
  return std::nullopt;
}

// dbus-launch while it runs, its standard output read by the start: the task that waits for it
// may be aborted at any wait, and the launcher is then ended here.
class Launcher {
 public:
  static std::optional<Launcher> start(const std::string& id) {
    std::vector<std::string> words{"dbus-launch", "--autolaunch", id, "--binary-syntax",
                                   "--close-stderr"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    // Only the start's end waits for nothing: the launcher writes as any program does.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const desktop::ChildAttributes attributes;
    const desktop::ChildEnvironment environment;
    pid_t pid = -1;
    const int failed =
        ::posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
      ::close(out[0]);
      return std::nullopt;
    }
    return Launcher(pid, out[0]);
  }

  Launcher(Launcher&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)) {}
  Launcher& operator=(Launcher&&) = delete;
  ~Launcher() {
    if (out_ >= 0) ::close(out_);
    if (pid_ < 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Its standard output: readable as it writes, and at its end (dbus-launch's bus and the
  // babysitter it leaves write elsewhere).
  int out() const { return out_; }

  // Reads what the launcher has written so far; false once it has closed its output.
  bool read_more(std::string& into) const {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

 private:
  Launcher(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
};

// The bus's address in dbus-launch's binary output (the address and its NUL, then the bus's
// process id and the X window that holds its address): empty until the NUL has come, or where
// the address is not one line of printable text.
std::string address_in(const std::string& output) {
  const auto nul = output.find('\0');
  if (nul == std::string::npos || nul == 0) return {};
  std::string address = output.substr(0, nul);
  for (const char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return address;
}

}  // namespace

rt::Task<AutolaunchedBus> autolaunch_session_bus(std::chrono::milliseconds limit) {
  AutolaunchedBus bus;
  if (bus_given()) co_return bus;
  bus.none = true;
  const std::optional<std::string> id = autolaunch_id();
  if (!id) co_return bus;
  bus.needed = true;
  const rt::Instant deadline = rt::now() + limit;
  std::optional<Launcher> launcher = Launcher::start(*id);
  if (!launcher) co_return bus;
  auto wake = std::make_shared<rt::Notify>();
  std::string output;
  // The address, once whole, is the bus's, whether or not the launcher has ended, or closed its
  // output: a helper it leaves behind may hold that open for as long as it runs.
  for (;;) {
    const bool open = launcher->read_more(output);
    if (!open || !address_in(output).empty()) break;
    const rt::FdWake woke =
        co_await rt::wait_fd(launcher->out(), rt::FdInterest::readable, wake, deadline);
    if (woke == rt::FdWake::deadline) {
      launcher->read_more(output);
      break;
    }
  }
  bus.address = address_in(output);
  bus.none = bus.address.empty();
  co_return bus;
}

void use_session_bus(const AutolaunchedBus& bus) {
  if (!bus.needed) return;
  if (bus.address.empty()) {
    desktop::set_for_own_libraries("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus);
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  }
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

rt::Task<void> quit_on_signal(int fd, ShellSender sender, std::function<rt::Task<void>()> between) {
  auto wake = std::make_shared<rt::Notify>();
  bool quit = false;
  std::optional<QuitRule::Ending> stuck;
  for (;;) {
    // The quit, launches refused first, is asked while the signal is still pending: from the
    // moment it was sent, a launch meets one or the other. Only then is the signal taken.
    if (!quit && pending()) {
      send_quit(sender);
      quit = true;
      if (between) co_await between();
    }
    if (quit) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        const Taken taken = take(rt::now(), sig);
        if (taken == Taken::stuck) end_by(sig);
        if (taken == Taken::later) stuck = ending();
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) co_return;
    }
    // A signal that came during the quit ends the process once the quit is stuck.
    std::optional<rt::Instant> deadline;
    if (stuck) deadline = stuck->at;
    const rt::FdWake woke = co_await rt::wait_fd(fd, rt::FdInterest::readable, wake, deadline);
    if (woke == rt::FdWake::deadline) end_by(stuck->signal);
    // Readable with nothing pending for the process: a signal sent to one thread alone, which
    // this task cannot take. Looked at again a little later rather than at once.
    if (woke == rt::FdWake::ready && !quit && !pending()) co_await rt::sleep(kAgain);
  }
}

namespace {

// Reads the signal descriptor (none when it is negative) on a thread of its own while the
// process waits for its requests, the runtime gone: a signal that asks more than the quit under
// way stops `cut`.
class EndWatch {
 public:
  EndWatch(int fd, std::stop_source cut) : wake_(fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC)) {
    if (wake_ >= 0) thread_ = std::thread([this, fd, cut]() mutable { watch(fd, cut); });
  }
  ~EndWatch() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

 private:
  void watch(int fd, std::stop_source& cut) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A signal that came during the quit ends the wait once the quit is stuck.
      int wait = -1;
      if (const auto stuck = ending()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            stuck->at - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      const int ready = ::poll(fds, 2, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        if (const auto stuck = ending(); stuck && std::chrono::steady_clock::now() >= stuck->at) {
          cut.request_stop();
          return;
        }
        continue;
      }
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) {
        const Taken taken =
            take(std::chrono::steady_clock::now(), static_cast<int>(info.ssi_signo));
        if (taken == Taken::quit || taken == Taken::stuck) {
          cut.request_stop();
          return;
        }
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      // Readable with nothing this thread can take (a signal sent to another thread alone):
      // looked at again a little later, or left once the wait is over.
      pollfd woken{wake_, POLLIN, 0};
      if (::poll(&woken, 1, static_cast<int>(kAgain.count())) > 0) return;
    }
  }

  int wake_;
  std::thread thread_;
};

}  // namespace

namespace {

// Ends the process with `status` without exit()'s clean-up, what it wrote sent first.
[[noreturn]] void end_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int end_requests(int status, std::chrono::milliseconds limit) {
  // A thread that the runtime's shut-down left running may be inside a library, or enter one:
  // exit()'s clean-up would free the libraries' state beside it. The store, the crash marker and
  // the instance are let go already.
  if (rt::threads_left_behind()) end_now(status);
  // Most ends find no request under way, and need no thread to watch the signals.
  if (http::end_curl_uses(std::chrono::milliseconds(0))) return status;
  std::stop_source cut;
  const auto fd = install();
  bool ended = false;
  {
    const EndWatch watch(fd ? *fd : -1, cut);
    ended = http::end_curl_uses(limit, cut.get_token());
  }
  if (ended) return status;
  log::line("A request to the service was still under way as the companion ended.");
  end_now(status);
}

}  // namespace corvane::shell::termination
