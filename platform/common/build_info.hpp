// What this build is: its version, the platform and architecture it runs on, and the release
// settings it was made with. Written once, by the build (cmake/build_settings.cmake), into the
// one generated header that build_info.cpp alone includes.
//
//   corvane::build::version()        // "0.1.3", project(VERSION)
//   corvane::build::platform()       // "linux"
//   corvane::build::architecture()   // "x86_64" or "aarch64"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::build {

std::string_view version();
std::string_view platform();
std::string_view architecture();

// Standard Base64 of the release signer's Ed25519 public key; empty in a build without one.
std::string_view release_key();
// "https://host[:port]" of the release feed (checked at configure time).
std::string_view feed_origin();

// Only the companions built for the update test carry this: the trust store and the
// connect-to route of their loopback feed, taken from the environment
// (CORVANE_TEST_FEED_CA, CORVANE_TEST_FEED_CONNECT_TO). Every other build answers none.
struct TestTransport {
  std::filesystem::path trust_store;
  std::string connect_to;
};
std::optional<TestTransport> test_transport();

}  // namespace corvane::build
