/*
 * Turns the command line into a Launch, or into the sentence that refuses it. Launch::parse_for
 * walks the arguments once and hands one that begins with the app's URL scheme to
 * CallbackUrl::parse; instance_request then reduces the accepted launch to a single request. No
 * state is kept between calls, and refusals travel back as text in std::expected.
 */
#include "native-app/shell/launch.hpp"

#include <cstring>

#include "native-app/updates/bundle.hpp"

namespace corvane::shell {

namespace {

constexpr std::size_t kSchemeLength = 27;         // "rid.eradovaruriror.ozodizu:"
constexpr std::size_t kMaxCallbackLength = 1073;  // the prefix and a 1024-byte token

bool token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '=';
}

}  // namespace

std::expected<CallbackUrl, std::string> CallbackUrl::parse(std::string_view text) {
  const auto refuse = [] { return std::unexpected(std::string(kInvalidCallback)); };
  // The prefix is 49 bytes, so accepted text has 50 to 1073 bytes and the token is never empty.
  // The upper bound also keeps the memcpy below inside the 2048-byte array and the length within
  // 16 bits.
  if (text.size() <= kCallbackPrefix.size() || text.size() > kMaxCallbackLength) return refuse();
  if (!text.starts_with(kCallbackPrefix)) return refuse();
  for (char c : text.substr(kCallbackPrefix.size())) {
    if (!token_byte(c)) return refuse();
  }
  CallbackUrl url;
  std::memcpy(url.bytes_.data(), text.data(), text.size());
  url.len_ = static_cast<std::uint16_t>(text.size());
  return url;
}

std::expected<Launch, std::string> Launch::parse_for(std::span<const std::string_view> args) {
  bool smoke = false, online = false, autostart = false, rollback = false;
  std::optional<CallbackUrl> callback;
  for (std::string_view arg : args) {
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--online") {
      online = true;
    } else if (arg == "--autostart") {
      autostart = true;
    } else if (arg == "--installed-identity") {
      // The companion always runs as the installed identity.
    } else if (arg == "--after-update-rollback") {
      rollback = true;
    } else if (arg.size() >= kSchemeLength &&
               arg.substr(0, kSchemeLength) == kCallbackPrefix.substr(0, kSchemeLength)) {
      // Checked before parsing, so a second callback gets this sentence even when it is malformed.
      if (callback) return std::unexpected("Only one sign-in callback may be supplied.");
      auto parsed = CallbackUrl::parse(arg);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      callback = *parsed;
    } else {
      return std::unexpected(std::string(kUnsupportedOptions));
    }
  }
  if (smoke && online)
    return std::unexpected("Smoke verification is always offline; remove --online.");
  if (smoke) return std::unexpected("Installed identity cannot use disposable smoke storage.");
  Launch launch;
  launch.callback = callback;
  // A callback outranks autostart: with both given, the request is Callback.
  launch.autostart = autostart && !callback;
  launch.online = true;
  launch.after_update_rollback = rollback;
  return launch;
}

instance::Request Launch::instance_request() const {
  if (callback) return instance::Callback{*callback};
  if (autostart) return instance::Autostart{};
  return instance::Open{};
}

std::expected<std::filesystem::path, std::string> identity_directory() {
  auto dir = update_bundle::data_directory();
  if (!dir) return std::unexpected(std::string(kDataDirectoryUnavailable));
  return *dir;
}

}  // namespace corvane::shell
