/*
 * Gathers the build settings and the fixed team value into one Config, and derives the feed
 * address and user agent from its fields.
 */
#include "native-app/updates/config.hpp"

#include "platform/common/build_info.hpp"

namespace corvane::updates {
namespace {

constexpr const char* kTeam = "C7RV4N3M0L";

}  // namespace

std::string Config::feed_url() const {
  return feed_origin + "/" + platform + "/" + channel + "/" + architecture + "/manifest.json";
}

std::string Config::user_agent() const {
  return "CorVane-Desktop/" + install.running_version;
}

Config build_config() {
  Config c;
  c.install.release_key = build::release_key();
  c.feed_origin = build::feed_origin();
  c.install.running_version = build::version();
  c.platform = build::platform();
  c.architecture = build::architecture();
  c.install.team = kTeam;
  // Without a test transport both fields stay empty, so the system trust store applies with no
  // connect-to override.
  if (auto test = build::test_transport()) {
    c.trust_store = test->trust_store;
    c.connect_to = {test->connect_to};
  }
  return c;
}

}  // namespace corvane::updates
