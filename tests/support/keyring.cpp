/*
 * Starts a private session bus and a keyring daemon on it, then polls the bus until the secrets
 * service has an owner. The order matters: the home variables are set before the bus starts, and
 * the bus address before the daemon and the dbus-send queries that need it. A failed step records
 * its reason in the error text and returns, so the object still exists and its destructor cleans
 * up whatever had started.
 */
#include "tests/support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/support/spawn.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::tests {
namespace {

// Writes two digits per byte, high half first: 0xA7 becomes "a7", and 16 bytes make 32 characters.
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
  // What the test starts, the bus and its services included, inherits this home.
  for (const std::string& variable : test::home_environment(home_)) {
    // Splits at the first equals sign, so a value may contain others.
    const auto equals = variable.find('=');
    ::setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1);
  }
  ::unsetenv("GNOME_KEYRING_CONTROL");

  bus_.emplace(dir_.path());
  if (!bus_->ready()) {
    error_ = bus_->error();
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);

  // The daemon runs as this test's child, in the foreground, so that it ends with the test; it
  // reads the password that unlocks its login keyring on its standard input.
  int in[2];
  // Close-on-exec keeps the write end out of the daemon. If it inherited that end, its standard
  // input would never reach end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  daemon_ = test::spawn(
      {.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
       .io = {test::Io::from(0, in[0]), test::Io::null(1),
              test::Io::append(2, home_ + "/keyring.log")}});
  ::close(in[0]);
  // Short enough to fit in the pipe's buffer, so the write does not wait for the daemon to read.
  // Closing the write end afterwards marks the end of the password.
  const std::string password = random_hex(16);
  const bool given = daemon_ > 0 && ::write(in[1], password.data(), password.size()) ==
                                        static_cast<ssize_t>(password.size());
  ::close(in[1]);
  if (!given) {
    error_ = "gnome-keyring-daemon did not start";
    return;
  }
  // Wait until the secrets service owns its name on our bus.
  const auto deadline = std::chrono::steady_clock::now() + test::time_left();
  while (std::chrono::steady_clock::now() < deadline) {
    Result owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"});
    if (owner.status == 0 && owner.out.find("boolean true") != std::string::npos) return;
    int status = 0;
    // Notices a daemon that died early, instead of polling until the deadline.
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      error_ = "gnome-keyring-daemon ended before its secrets service appeared, with status " +
               std::to_string(test::exit_status(daemon_, status));
      // The process has been reaped and its id may be reused, so the destructor must not signal it
      // or wait for it.
      daemon_ = -1;
      return;
    }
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
  // Skips the 7 characters of "uint32 ", so "uint32 4321" gives 4321; strtol stops at the first
  // character that is not a digit.
  const pid_t pid = static_cast<pid_t>(std::strtol(owner.out.c_str() + at + 7, nullptr, 10));
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  // Remembered so that a second pause does nothing and resume_daemon() signals the process that
  // was stopped.
  paused_ = pid;
  return true;
}

void PrivateKeyring::resume_daemon() {
  if (paused_ > 0) ::kill(paused_, SIGCONT);
  paused_ = 0;
}

PrivateKeyring::~PrivateKeyring() {
  // A stopped process does not act on SIGTERM until it continues, so it is resumed before being
  // asked to end and waited for.
  resume_daemon();
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    test::wait_exit(daemon_);
  }
  // The bus goes last, after the daemon connected to it has ended.
  bus_.reset();
}

}  // namespace corvane::tests
