#pragma once
// The updater's release configuration: which key signs releases, where the feed lives, what
// this build is, and the limits of its work. One value for the whole process, fixed at build
// time; tests (and the test companion they install) replace it before anything reads it.
//
//   const auto& cfg = corvane::updates::config();
//   corvane::updates::set_config_for_tests(cfg_with_test_key);   // before the updater starts
//
// The release key is a public Ed25519 key in standard Base64, and the feed origin an https
// address; both are build settings (CORVANE_RELEASE_KEY, CORVANE_FEED_ORIGIN, see
// platform/common/build_info.hpp). A build made without a key carries an empty one, and its
// updater reports itself unavailable. No private key is ever part of the program or the
// repository.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::updates {

struct Config {
  // Standard Base64 of the 32-byte Ed25519 public key of the release signer, as compiled in
  // (white space around it allowed).
  std::string release_key;
  // "https://host[:port]"; the feed path is appended to it.
  std::string feed_origin;
  // This build: the version it runs and the platform and architecture its feed is for.
  std::string running_version;
  std::string platform;
  std::string architecture;
  std::string channel = "stable";
  // The ten-character publisher identifier that signs our bundles.
  std::string team;
  std::uint64_t max_artifact_bytes = 134'217'728;
  bool allow_http = false;

  // HTTPS client settings. The shipped program uses the system trust store and never a
  // connect-to override; tests point these at a loopback server.
  std::optional<std::filesystem::path> trust_store;
  std::vector<std::string> connect_to;

  // Limits of the network reads.
  std::chrono::seconds feed_head_timeout{10};
  std::chrono::seconds feed_body_timeout{10};
  std::chrono::seconds download_head_timeout{10};
  std::chrono::seconds download_stall_timeout{60};

  // The running executable, when not the process's own (/proc/self/exe): tests that act as an
  // installed companion without being one.
  std::optional<std::filesystem::path> running_executable;

  // The relaunch helper's wait for the updating process to exit.
  int parent_polls = 120;
  std::chrono::milliseconds parent_poll_interval{1000};
  // How long the relaunched companion must not fail for its start to count as done; one that
  // fails sooner is rolled back.
  std::chrono::milliseconds launch_settle{5000};

  // "/<platform>/<channel>/<architecture>/manifest.json" on the feed origin.
  std::string feed_url() const;
  // "CorVane-Desktop/<running version>".
  std::string user_agent() const;
};

// The configuration of this build.
Config build_config();

// The process's configuration (build_config() unless replaced).
const Config& config();

// Replaces the process's configuration; call before any updater work starts.
void set_config_for_tests(Config config);

}  // namespace corvane::updates
