#include "tests/support/weston.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/spawn.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::test {

namespace {

// Whether a client can connect to the socket at `path`.
bool takes_connections(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Weston::Weston(const std::filesystem::path& runtime_dir) {
  // A name of this process's own: compositors of earlier tests may have left theirs behind.
  static std::atomic<int> started{0};
  const std::string name =
      "wayland-test-" + std::to_string(::getpid()) + "-" + std::to_string(started++);
  // The kiosk shell starts no helper clients of its own; no configuration of the user's is read.
  pid_ =
      spawn({.argv = {"/usr/bin/weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so",
                      "--no-config", "--idle-time=0", "--socket=" + name},
             .environment = {"XDG_RUNTIME_DIR=" + runtime_dir.string()},
             .io = {Io::null(1), Io::null(2)}});
  if (pid_ < 0) {
    ADD_FAILURE() << "could not start weston: " << std::strerror(errno);
    return;
  }
  // The compositor takes connections in well under a second on an idle machine; on a busy one it
  // is waited for within the test's time limit.
  const auto deadline = std::chrono::steady_clock::now() + time_left();
  while (!takes_connections(runtime_dir / name)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "weston ended before it took connections: status " << status;
      pid_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "weston never took connections on " << (runtime_dir / name);
      end(SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  display_ = name;
}

Weston::~Weston() {
  end(SIGTERM);
}

void Weston::end(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  wait_exit(pid_);
  pid_ = -1;
}

}  // namespace corvane::test
