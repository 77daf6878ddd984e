#include "native-app/updates/config.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/common/build_info.hpp"

namespace corvane::updates {
namespace {

constexpr const char* kTeam = "C7RV4N3M0L";

std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Config>& current() {
  static std::shared_ptr<const Config> c = std::make_shared<const Config>(build_config());
  return c;
}

}  // namespace

std::string Config::feed_url() const {
  return feed_origin + "/" + platform + "/" + channel + "/" + architecture + "/manifest.json";
}

std::string Config::user_agent() const {
  return "CorVane-Desktop/" + running_version;
}

Config build_config() {
  Config c;
  c.release_key = build::release_key();
  c.feed_origin = build::feed_origin();
  c.running_version = build::version();
  c.platform = build::platform();
  c.architecture = build::architecture();
  c.team = kTeam;
  if (auto test = build::test_transport()) {
    c.trust_store = test->trust_store;
    c.connect_to = {test->connect_to};
  }
  return c;
}

const Config& config() {
  std::lock_guard lock(config_mutex());
  return *current();
}

void set_config_for_tests(Config config) {
  std::lock_guard lock(config_mutex());
  // Replaced configurations stay alive, so references handed out earlier stay valid.
  static std::vector<std::shared_ptr<const Config>> replaced;
  replaced.push_back(current());
  current() = std::make_shared<const Config>(std::move(config));
}

}  // namespace corvane::updates
