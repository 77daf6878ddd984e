#pragma once
// A start's launch offered on the companion's single-instance socket, as a start of this build
// offers it, for tests that watch whether the running companion takes it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::test {

// Offers a launch that opens the window at `socket` as a start does; the owner's answers, or what
// of them came before it closed the connection.
inline std::string offer_open(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "H\x01\x03\x01O", 5, MSG_NOSIGNAL) == 5) {
    char buf[16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// The owner's answers to a launch of this build: it speaks the same protocol, then says whether it
// took the launch.
inline std::string answers(bool taken) {
  return std::string("A\x01\x03\x01\x01", 5) + "F" + static_cast<char>(taken);
}

}  // namespace corvane::test
