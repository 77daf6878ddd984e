/*
 * Hands out the settings of the generated header through functions, so other code needs no macros,
 * and stops compilation when the recorded architecture is not the compiler's target.
 */
#include "platform/common/build_info.hpp"

#include <cstdlib>

#include "corvane_build.h"

namespace corvane::build {

#if defined(__x86_64__)
static_assert(std::string_view(CORVANE_BUILD_ARCHITECTURE) == "x86_64");
#elif defined(__aarch64__)
static_assert(std::string_view(CORVANE_BUILD_ARCHITECTURE) == "aarch64");
#else
#error "Unknown target processor"
#endif

std::string_view version() { return CORVANE_BUILD_VERSION; }
std::string_view platform() { return CORVANE_BUILD_PLATFORM; }
std::string_view architecture() { return CORVANE_BUILD_ARCHITECTURE; }
std::string_view release_key() { return CORVANE_BUILD_RELEASE_KEY; }
std::string_view feed_origin() { return CORVANE_BUILD_FEED_ORIGIN; }

std::optional<TestTransport> test_transport() {
#if CORVANE_BUILD_TEST_TRANSPORT
  const char* ca = std::getenv("CORVANE_TEST_FEED_CA");
  const char* route = std::getenv("CORVANE_TEST_FEED_CONNECT_TO");
  // Both variables are needed; with just one set, the result is the same as with neither.
  if (ca == nullptr || route == nullptr) return std::nullopt;
  // The struct's path and string copy the text, so nothing keeps the environment's pointers.
  return TestTransport{ca, route};
#else
  return std::nullopt;
#endif
}

}  // namespace corvane::build
