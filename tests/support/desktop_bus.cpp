#include "tests/support/desktop_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvane::test {

namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Runs a program to its end and collects its standard output.
Run run(const std::vector<std::string>& argv) {
  Run result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

DesktopBus::DesktopBus(Options options) {
  Run bus = run(
      {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nosyslog"});
  const auto newline = bus.out.find('\n');
  if (bus.status != 0 || newline == std::string::npos) {
    error_ = "dbus-daemon did not start";
    return;
  }
  address_ = bus.out.substr(0, newline);
  bus_pid_ = static_cast<pid_t>(std::atoi(bus.out.c_str() + newline + 1));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_DESKTOP_SERVICES};
  if (!options.tray) argv.push_back("--no-tray");
  if (options.dark) argv.push_back("--dark");
  if (options.reduce_motion) argv.push_back("--reduce-motion");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = posix_spawn(&services_pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  services_out_ = out[0];
  if (spawned != 0) {
    error_ = "the desktop services did not start";
    services_pid_ = -1;
    return;
  }
  auto line = read_line(std::chrono::seconds(20));
  if (!line || *line != "ready") error_ = "the desktop services did not come up";
}

DesktopBus::~DesktopBus() {
  if (services_pid_ > 0) {
    ::kill(services_pid_, SIGTERM);
    ::waitpid(services_pid_, nullptr, 0);
  }
  if (services_out_ >= 0) ::close(services_out_);
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

std::optional<std::string> DesktopBus::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{services_out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(services_out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::pair<std::string, std::string>> DesktopBus::wait_for_item(
    std::chrono::milliseconds limit) {
  auto line = read_line(limit);
  if (!line || !line->starts_with("item ")) return std::nullopt;
  const std::string rest = line->substr(5);
  const auto space = rest.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::pair{rest.substr(0, space), rest.substr(space + 1)};
}

std::optional<std::string> DesktopBus::send(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Run r = run(argv);
  if (r.status != 0) return std::nullopt;
  return r.out;
}

void DesktopBus::sleep(bool start) {
  send({"--dest=test.DesktopServices", "/test", "test.DesktopServices.Sleep",
        std::string("boolean:") + (start ? "true" : "false")});
}

void DesktopBus::set_setting(const std::string& ns, const std::string& key,
                             const std::string& value) {
  send({"--dest=test.DesktopServices", "/test", "test.DesktopServices.SetSetting", "string:" + ns,
        "string:" + key, "variant:" + value});
}

}  // namespace corvane::test
