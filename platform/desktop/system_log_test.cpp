#include "platform/desktop/system_log.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/spawn.hpp"

namespace corvane::desktop {
namespace {

// In a child with its own mount namespace and an empty /dev, a datagram socket stands at
// /dev/log where the system logger listens; the child reports what syslog(3) sent it.
TEST(SystemLog, OneNoticeUnderTheTagWithThePid) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto report = [&](const std::string& text, int code) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
      report("", 77);  // no right to a private mount namespace here
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      report("bind failed", 1);
    }
    system_log("Corvane Molvend updater", "The update could not be installed.");
    char buffer[512] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    report(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "nothing logged", 0);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    line.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  const int status = test::wait_status(child);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for this user";
  ASSERT_EQ(WEXITSTATUS(status), 0) << line;
  // <user facility * 8 + notice> timestamp "tag[pid]: text"
  EXPECT_TRUE(line.starts_with("<13>")) << line;
  const std::string tail =
      "Corvane Molvend updater[" + std::to_string(child) + "]: The update could not be installed.";
  EXPECT_NE(line.find(tail), std::string::npos) << line;
}

}  // namespace
}  // namespace corvane::desktop
