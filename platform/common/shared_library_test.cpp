/*
 * Loads zlib at run time and calls a function bound from it, then asks for a missing symbol and a
 * missing library and checks the error texts.
 */
#include "platform/common/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::common {
namespace {

TEST(SharedLibrary, LoadsOnDemandAndNamesWhatIsMissing) {
  auto zlib = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(zlib.has_value()) << zlib.error();
  using Version = const char* (*)();
  Version version = nullptr;
  zlib->bind(version, "zlibVersion");
  ASSERT_TRUE(zlib->bound().has_value());
  EXPECT_EQ(std::strncmp(version(), "1.", 2), 0);

  // A missing symbol fails the table and names itself and the library; later binds keep the
  // first failure.
  Version other = nullptr;
  zlib->bind(other, "no_such_function_here");
  // Returns at once because a failure is already recorded, so this valid name cannot clear it.
  zlib->bind(version, "zlibVersion");
  ASSERT_FALSE(zlib->bound().has_value());
  EXPECT_NE(zlib->bound().error().find("no_such_function_here"), std::string::npos);
  EXPECT_NE(zlib->bound().error().find("libz.so.1"), std::string::npos);
  // A failed bind does not write to its slot, so the null it started with remains.
  EXPECT_EQ(other, nullptr);

  auto absent = SharedLibrary::open("libcorvane-absent.so.0");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().find("libcorvane-absent.so.0 could not be loaded"), std::string::npos)
      << absent.error();
}

}  // namespace
}  // namespace corvane::common
