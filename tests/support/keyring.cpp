#include "tests/support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

extern char** environ;

namespace corvane::tests {
namespace {

std::string random_hex(std::size_t bytes) {
  std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned value = device() & 0xFFu;
    out += kDigits[value >> 4];
    out += kDigits[value & 0xF];
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

PrivateKeyring::Result PrivateKeyring::run(const std::vector<std::string>& argv,
                                           const std::string& input) const {
  Result result;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0) {
    write_all(in[1], input);
    ::close(in[1]);
    result.out = read_all(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  return result;
}

PrivateKeyring::PrivateKeyring() {
  namespace fs = std::filesystem;
  home_ = (fs::temp_directory_path() / ("corvane-keyring-" + random_hex(8))).string();
  fs::create_directories(home_ + "/run");
  ::chmod(home_.c_str(), 0700);
  ::chmod((home_ + "/run").c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::unsetenv("GNOME_KEYRING_CONTROL");

  // The bus prints its address and pid, then keeps running in the background.
  Result bus = run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                    "--nosyslog"});
  const auto newline = bus.out.find('\n');
  if (bus.status != 0 || newline == std::string::npos) {
    error_ = "dbus-daemon did not start";
    return;
  }
  const std::string address = bus.out.substr(0, newline);
  bus_pid_ = static_cast<pid_t>(std::atoi(bus.out.c_str() + newline + 1));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  Result daemon = run({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"},
                      random_hex(16));
  if (daemon.status != 0) {
    error_ = "gnome-keyring-daemon did not start";
    return;
  }
  // Wait until the secrets service owns its name on our bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    Result owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"});
    if (owner.status == 0 && owner.out.find("boolean true") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "the secrets service did not appear on the test bus";
}

PrivateKeyring::~PrivateKeyring() {
  // gnome-keyring-daemon leaves when its bus goes away.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

}  // namespace corvane::tests
