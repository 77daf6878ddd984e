#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/keyring.hpp"
#include "tests/support/own_process.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file, or what of it could be read (a process's file goes with the process).
std::string slurp(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The processes with `variable` ("NAME=value") in their environment ("<pid> <name>" each),
// zombies left out.
std::vector<std::string> processes_with(const std::string& variable) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = slurp(entry.path() / "environ");
    bool there = false;
    for (std::size_t at = 0; at < environ.size() && !there;) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      there = environ.compare(at, end - at, variable) == 0;
      at = end + 1;
    }
    const std::string stat = slurp(entry.path() / "stat");
    const auto state = stat.rfind(") ");
    if (there && state != std::string::npos && stat[state + 2] != 'Z') {
      std::string name = slurp(entry.path() / "comm");
      if (!name.empty()) name.pop_back();
      found.push_back(pid + " " + name);
    }
  }
  return found;
}

// What a bus or a daemon that lives in `home` still runs.
std::vector<std::string> living_in(const fs::path& home) {
  return processes_with("HOME=" + home.string());
}

// What the bus at `address` started and still runs.
std::vector<std::string> started_by(const std::string& address) {
  return processes_with("DBUS_STARTER_ADDRESS=" + address);
}

// What is under `dir`, for a failure's message.
std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out += entry.path().string() + "\n";
  return out;
}

// This test process's home, as whoever runs the tests has it: a folder that must stay empty.
// The process is the test's own (ran_in_own_process): what it sets goes with it.
void person_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME"}) {
    ::unsetenv(name);
  }
}

// A keyring the bus starts, as the companion's question about a saved sign-in starts one, lives
// in the bus's home, and ends with the bus, also where it could not leave by itself (stopped, as
// one that has yet to connect cannot see the bus go); nothing is left under the home of whoever
// runs the tests.
TEST(PrivateBus, TheServicesItStartsLiveInItsHomeAndEndWithIt) {
  if (ran_in_own_process()) return;
  TempDir person;
  person_home(person.path());
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the keyring stopped" : "the keyring on the bus");
    TempDir home{ShortPath{}};
    std::string address;
    {
      PrivateBus bus(home.path());
      ASSERT_TRUE(bus.ready()) << bus.error();
      const std::vector<std::string> on_bus = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
      // Sent without waiting for an answer: the bus starts the service that owns the name.
      ASSERT_EQ(run({.argv = {"dbus-send", "--session", "--dest=org.freedesktop.secrets",
                              "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer.Ping"},
                     .environment = on_bus})
                    .status,
                0);
      std::string keyring;
      const auto deadline = std::chrono::steady_clock::now() + time_left();
      while (keyring.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& process : started_by(bus.address())) {
          if (process.ends_with(" gnome-keyring-d")) keyring = process;
        }
        if (keyring.empty()) std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(keyring.empty()) << "the bus started no keyring: " << slurp(home / "bus.log");
      address = bus.address();
      if (stopped) {
        EXPECT_EQ(::kill(std::stoi(keyring), SIGSTOP), 0);
      } else {
        Finished owned;
        while (owned.out.find("boolean true") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
          owned =
              run({.argv = {"dbus-send", "--session", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                   .environment = on_bus});
        }
        EXPECT_NE(owned.out.find("boolean true"), std::string::npos) << owned.out;
      }
    }
    EXPECT_EQ(living_in(home.path()), std::vector<std::string>{});
    EXPECT_EQ(started_by(address), std::vector<std::string>{});
    if (!stopped) {
      EXPECT_TRUE(fs::exists(home / ".local/share/keyrings")) << listing(home.path());
    }
  }
  EXPECT_TRUE(fs::is_empty(person.path())) << listing(person.path());
}

// The test's keyring, its bus and its daemon, live in its home and end with it; nothing is left
// under the home of whoever runs the tests.
TEST(PrivateKeyring, ItsDaemonsLiveInItsHomeAndEndWithIt) {
  if (ran_in_own_process()) return;
  TempDir person;
  person_home(person.path());
  std::string home;
  {
    tests::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    home = keyring.home();
    EXPECT_EQ(
        keyring.run({"secret-tool", "store", "--label=test", "service", "x"}, "secret").status, 0);
    EXPECT_EQ(keyring.run({"secret-tool", "lookup", "service", "x"}).out, "secret");
    EXPECT_NE(living_in(home), std::vector<std::string>{});
  }
  EXPECT_EQ(living_in(home), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(person.path())) << listing(person.path());
}

}  // namespace
}  // namespace corvane::test
