#pragma once

// The hosts the companion talks to, fixed at build time. There is deliberately no environment
// variable or command-line flag that points the program anywhere else: clients receive these
// through their constructors, and only tests hand them a loopback origin instead.
//
// Both names are placeholders under the reserved ".example" domain until the production hosts
// are assigned; a build that still carries them cannot reach any real server.

#include <string_view>

namespace corvane::hosts {

// The backend's single API origin: every backend route (configuration, telemetry, standings,
// account routes, game catalogue) is a path on it. The session cookie is scoped to this host.
inline constexpr std::string_view kApiHost = "api.corvane-molvend-placeholder.example";
inline constexpr std::string_view kApiOrigin = "https://api.corvane-molvend-placeholder.example";

// The community asset host serving the companion catalogue, companion portraits and rank crests.
inline constexpr std::string_view kAssetHost = "assets.corvane-molvend-placeholder.example";
inline constexpr std::string_view kAssetOrigin =
    "https://assets.corvane-molvend-placeholder.example";

}  // namespace corvane::hosts
