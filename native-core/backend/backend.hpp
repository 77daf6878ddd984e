#pragma once

// The backend configuration document "/app/config": fetched from the API origin, bounded to
// 131,072 bytes and validated into AppConfig.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/backend/http.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::backend {

struct DesktopAuth {
  std::uint32_t version = 0;
  bool google = false;
  bool riot = false;
  bool apple = false;
  bool email_otp = false;
  bool operator==(const DesktopAuth&) const = default;
};

struct PlaySessionsCapability {
  std::uint32_t version = 0;
  bool operator==(const PlaySessionsCapability&) const = default;
};

struct AppConfig {
  std::string min_version;
  bool email_otp_enabled = false;
  bool riot_oauth_sign_in_enabled = false;
  std::string ddragon_version;
  std::optional<DesktopAuth> desktop_auth;  // absent when missing or malformed
  std::optional<PlaySessionsCapability> play_sessions;
};

inline constexpr std::size_t kMaxConfigBytes = 131'072;
inline constexpr std::chrono::milliseconds kConfigTimeout{8000};

// Three dot-separated runs of ASCII digits, each fitting a u32, at most 32 bytes in all.
bool valid_version(std::string_view text);

std::expected<AppConfig, std::string> parse_config(std::string_view bytes);

// GET "/app/config" on the shared API client.
runtime::Task<std::expected<AppConfig, std::string>> fetch_config();
// The same on `client` (null: the client could not be built), with the request's own
// time-out (8 s in the product; tests shorten it).
runtime::Task<std::expected<AppConfig, std::string>> fetch_config(
    std::shared_ptr<const http::Client> client, std::chrono::milliseconds timeout = kConfigTimeout);

}  // namespace corvane::backend
