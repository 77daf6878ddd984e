#pragma once
// Who the companion is and what a launch asks of it: the installed identity, the parsed command
// line (`Launch`), the validated sign-in callback URL and the request a launch hands to the
// running instance.
//
//   auto launch = Launch::parse_for(args);            // or the refusal sentence
//   auto request = launch->instance_request();        // Open, Autostart or Callback
//   auto data_dir = identity_directory();             // $XDG_DATA_HOME/<bundle id>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::shell {

inline constexpr std::string_view kBundleIdentifier = "rid.eradovaruriror.ozodizu";
inline constexpr std::string_view kDisplayName = "Corvane Molvend";
// The name of the launcher entry the install writes (corvane-molvend.desktop): the windows carry
// it as their class, and the entry names it as StartupWMClass, so that docks and task bars put
// the window under its launcher.
inline constexpr std::string_view kDesktopFileId = "corvane-molvend";
// The kind of build in the single-instance handshake: the installed companion.
inline constexpr std::uint8_t kInstalledKind = 3;
inline constexpr bool kCallbackCapable = true;

inline constexpr std::string_view kCallbackPrefix =
    "rid.eradovaruriror.ozodizu://auth/callback#token=";
inline constexpr std::size_t kCallbackCapacity = 2048;

inline constexpr std::string_view kUnsupportedOptions =
    "Supported options: --autostart, --smoke, --online, the installed artifact marker, or one "
    "sign-in callback.";
inline constexpr std::string_view kInvalidCallback = "Invalid sign-in callback.";
inline constexpr std::string_view kDataDirectoryUnavailable =
    "The OS application-data directory is unavailable.";

// A sign-in callback URL of the exact shape the sign-in page returns; held inline, no heap.
class CallbackUrl {
 public:
  static std::expected<CallbackUrl, std::string> parse(std::string_view text);
  std::string_view as_str() const { return {bytes_.data(), len_}; }
  std::string into_string() const { return std::string(as_str()); }
  bool operator==(const CallbackUrl& other) const { return as_str() == other.as_str(); }

 private:
  CallbackUrl() = default;
  std::array<char, kCallbackCapacity> bytes_{};
  std::uint16_t len_ = 0;
};

namespace instance {
struct Open {
  bool operator==(const Open&) const = default;
};
struct Autostart {
  bool operator==(const Autostart&) const = default;
};
struct Callback {
  CallbackUrl url;
  bool operator==(const Callback&) const = default;
};
using Request = std::variant<Open, Autostart, Callback>;
}  // namespace instance

struct Launch {
  std::optional<CallbackUrl> callback;
  bool autostart = false;
  bool online = true;
  bool after_update_rollback = false;

  // The arguments after the program name; the first bad one decides the refusal.
  static std::expected<Launch, std::string> parse_for(std::span<const std::string_view> args);
  instance::Request instance_request() const;
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the bundle identifier; not created here.
std::expected<std::filesystem::path, std::string> identity_directory();

}  // namespace corvane::shell
