#pragma once
// A start's launch offered on the companion's single-instance socket, as a start of this build
// offers it, for tests that watch whether the running companion takes it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/unix_address.hpp"

namespace corvane::test {

// How long an offer waits for the owner's answers: a ceiling for a machine busy enough to run
// the owner slowly, never a bound on how fast it must answer. An owner stopped or stalled leaves
// the offer with what it had by then.
inline constexpr std::chrono::milliseconds kOfferLimit{60'000};

// Offers a launch at `socket` as a start does, `request` after the greeting ("O" opens the
// window, "Q" is a start at login's, "C" with the length and the link a sign-in callback's); the
// owner's answers, or what of them came before it closed the connection or `limit` passed.
// `sent`, when given, runs once the launch is on its way, before its answers are read.
inline std::string offer(const std::filesystem::path& socket, std::string_view request,
                         std::chrono::milliseconds limit = kOfferLimit,
                         const std::function<void()>& sent = {}) {
  const sockaddr_un addr = unix_address(socket);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string bytes = std::string("H\x01\x03\x01", 4) + std::string(request);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    if (sent) sent();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd readable{fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[16];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Offers a launch that opens the window (see offer).
inline std::string offer_open(const std::filesystem::path& socket,
                              std::chrono::milliseconds limit = kOfferLimit) {
  return offer(socket, "O", limit);
}

// The owner's answers to a launch of this build: it speaks the same protocol, then says whether it
// took the launch.
inline std::string answers(bool taken) {
  return std::string("A\x01\x03\x01\x01", 5) + "F" + static_cast<char>(taken);
}

}  // namespace corvane::test
