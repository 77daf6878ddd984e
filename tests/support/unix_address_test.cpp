#include "tests/support/unix_address.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace {

// A socket's path is taken whole up to the longest an address holds, and one byte more is
// refused, naming the path, where copying it would cut it to another name or overrun the address.
TEST(UnixAddress, APathIsTakenWholeOrRefused) {
  const TempDir dir{ShortPath{}};
  const std::string folder = dir.path().string() + "/";
  const std::string longest = folder + std::string(107 - folder.size(), 'f');
  const std::string over = longest + "g";

  const sockaddr_un address = unix_address(longest);
  EXPECT_EQ(address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path)),
            longest);
  // The socket made there is the one reached by that name.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  EXPECT_EQ(::bind(listener, at, sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::connect(client, at, sizeof address), 0) << std::strerror(errno);
  EXPECT_TRUE(std::filesystem::is_socket(longest));
  ::close(client);
  ::close(listener);

  for (const std::string& path : {over, over + std::string(40, 'h')}) {
    try {
      (void)unix_address(path);
      ADD_FAILURE() << "taken: " << path;
    } catch (const std::length_error& refused) {
      EXPECT_NE(std::string(refused.what()).find(path), std::string::npos) << refused.what();
    }
  }
}

}  // namespace
}  // namespace corvane::test
