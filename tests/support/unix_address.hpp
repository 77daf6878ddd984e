#pragma once
// The address of a Unix socket, for tests that make or reach one.
//
//   const test::TempDir dir{test::ShortPath{}};  // a short folder, whatever TMPDIR names
//   const sockaddr_un address = test::unix_address(dir / "s");
//   ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::test {

// The address of the socket at `path`, the path whole. A path that does not fit an address (107
// bytes at most) is refused with std::length_error, which fails the test and names the path:
// copied, it would overrun the address or be cut to another socket's name.
inline sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    throw std::length_error("a socket path of " + std::to_string(text.size()) +
                            " bytes, longer than an address holds (" +
                            std::to_string(sizeof address.sun_path - 1) + "): " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace corvane::test
