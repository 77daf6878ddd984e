#pragma once
// The updater's release configuration: where the feed lives, what this build is, which key
// signs its releases, and the limits of its work. One value, fixed at build time, built once
// where the companion starts and passed to the updater and the installer; tests build their
// own.
//
//   const updates::Config config = updates::build_config();
//   auto [updater, events] = updates::Handle::create(config, data_dir);
//   update_install::relaunch_helper_result(argc, argv, config.install);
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

#include "native-app/updates/bundle.hpp"

namespace corvane::updates {

struct Config {
  // "https://host[:port]"; the feed path is appended to it.
  std::string feed_origin;
  // The platform and architecture this build's feed is for.
  std::string platform;
  std::string architecture;
  std::string channel = "stable";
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

  // This build as the installer sees it: its publisher, the release key (which signs the feed
  // as well as the bundles), the version it runs, where it runs from, the relaunch timings.
  update_bundle::InstallSettings install;

  // "/<platform>/<channel>/<architecture>/manifest.json" on the feed origin.
  std::string feed_url() const;
  // "CorVane-Desktop/<running version>".
  std::string user_agent() const;
};

// The configuration of this build.
Config build_config();

}  // namespace corvane::updates
