// The backend's answers that many tests give the same way: the configuration document
// ("/app/config") and a signed-in session ("/api/auth/get-session").
//
//   server.on("GET", "/app/config", test::Reply::json(test::backend_config()));
//   test::backend_config({.play_sessions = 2, .desktop_auth = std::nullopt});
#pragma once

#include <optional>
#include <string>

namespace corvane::test {

struct BackendConfig {
  std::optional<int> play_sessions;  // "playSessions" with this version
  std::optional<int> desktop_auth =
      1;               // "desktopAuth" with this version: e-mail code, Google, Riot
  bool apple = false;  // and Apple
};

// minVersion 1.0.0, sign-in by e-mail code and Riot on, artwork version 14.1.0.
inline std::string backend_config(const BackendConfig& config = {}) {
  std::string out = R"({"minVersion":"1.0.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
                    R"("ddragonVersion":"14.1.0")";
  if (config.play_sessions) {
    out += R"(,"playSessions":{"version":)" + std::to_string(*config.play_sessions) + "}";
  }
  if (config.desktop_auth) {
    out += R"(,"desktopAuth":{"version":)" + std::to_string(*config.desktop_auth) +
           R"(,"google":true,"riot":true,"apple":)" + (config.apple ? "true" : "false") +
           R"(,"emailOtp":true})";
  }
  return out + "}";
}

// A session that lasts, of the user Ana.
inline const std::string kSessionReply =
    R"({"session":{"expiresAt":"2999-01-01T00:00:00Z"},)"
    R"("user":{"id":"u-1","name":"Ana","email":"ana@example.org","puuid":"p-1"}})";

}  // namespace corvane::test
