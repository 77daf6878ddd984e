#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <memory>
#include <string>

namespace corvane::test {
namespace {

bool reachable(const std::string& display) {
  xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
  const bool connected = xcb_connection_has_error(x) == 0;
  xcb_disconnect(x);
  return connected;
}

// A server that ends leaves its number to the test that ran it: the next server, which would take
// the lowest number free, takes another, and a client finds no display there, until the test
// lets the number go.
TEST(Xvfb, AnEndedServersNumberStaysTheTestsUntilItEnds) {
  auto ended = std::make_unique<Xvfb>();
  ASSERT_FALSE(ended->display().empty());
  const std::string number = ended->display();
  ASSERT_TRUE(reachable(number));
  ended->end();
  EXPECT_FALSE(reachable(number));
  {
    Xvfb next;
    ASSERT_FALSE(next.display().empty());
    EXPECT_NE(next.display(), number);
    EXPECT_TRUE(reachable(next.display()));
    EXPECT_FALSE(reachable(number));
  }
  // Let go: the number is free for a server again (another test's may have taken it by now).
  ended.reset();
  EXPECT_FALSE(std::filesystem::is_directory("/tmp/.X11-unix/X" + number.substr(1)));
}

}  // namespace
}  // namespace corvane::test
