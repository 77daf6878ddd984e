#include "tests/support/keyring.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/support/spawn.hpp"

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

}  // namespace

PrivateKeyring::Result PrivateKeyring::run(const std::vector<std::string>& argv,
                                           const std::string& input) const {
  test::Finished done = test::run({.argv = argv}, input);
  return Result{done.status, std::move(done.out)};
}

PrivateKeyring::PrivateKeyring() {
  namespace fs = std::filesystem;
  fs::create_directories(home_ + "/run");
  ::chmod((home_ + "/run").c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::unsetenv("GNOME_KEYRING_CONTROL");

  // Started in this environment, which what it starts inherits.
  bus_.emplace();
  if (!bus_->ready()) {
    error_ = bus_->error();
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);

  Result daemon = run({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"},
                      random_hex(16));
  if (daemon.status != 0) {
    error_ = "gnome-keyring-daemon did not start";
    return;
  }
  // Wait until the secrets service owns its name on our bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    Result owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"});
    if (owner.status == 0 && owner.out.find("boolean true") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "the secrets service did not appear on the test bus";
}

bool PrivateKeyring::pause_daemon() {
  if (paused_ > 0) return true;
  Result owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                      "string:org.freedesktop.secrets"});
  const std::size_t at = owner.out.find("uint32 ");
  if (owner.status != 0 || at == std::string::npos) return false;
  const pid_t pid = static_cast<pid_t>(std::strtol(owner.out.c_str() + at + 7, nullptr, 10));
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  paused_ = pid;
  return true;
}

void PrivateKeyring::resume_daemon() {
  if (paused_ > 0) ::kill(paused_, SIGCONT);
  paused_ = 0;
}

PrivateKeyring::~PrivateKeyring() {
  // gnome-keyring-daemon leaves when its bus goes away, which a stopped one cannot.
  resume_daemon();
  bus_.reset();
}

}  // namespace corvane::tests
