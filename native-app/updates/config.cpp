#include "native-app/updates/config.hpp"

#include <memory>
#include <mutex>
#include <vector>

#ifndef CORVANE_RELEASE_KEY
#define CORVANE_RELEASE_KEY ""
#endif
#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.1.3"
#endif

namespace corvane::updates {
namespace {

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
#error "Unknown build machine"
#endif

// Placeholder origin under the reserved ".example" domain until the release host is assigned.
constexpr const char* kFeedOrigin = "https://updates.corvane-molvend-placeholder.example";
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
  c.release_key = CORVANE_RELEASE_KEY;
  c.feed_origin = kFeedOrigin;
  c.running_version = CORVANE_VERSION;
  c.platform = "linux";
  c.architecture = kArchitecture;
  c.team = kTeam;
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
