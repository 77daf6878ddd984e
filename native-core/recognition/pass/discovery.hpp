// The kinds of recognition pass, and what a pass publishes: every running application with its
// category and why, the backend's pause, a notice for the user and the day's counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native-core/recognition/decisions/decision.hpp"
#include "native-core/recognition/decisions/saved_decisions.hpp"
#include "session-core/records.hpp"

namespace corvane::classification {

// The two kinds of pass: every running application, or only the frontmost one.
inline constexpr std::uint8_t kFullPass = 0;
inline constexpr std::uint8_t kForegroundPass = 1;

struct AppClassification {
  session_core::ProcessIdentity process;
  std::string reason;
  std::string identity;  // the application's key
  std::optional<std::string> evidence;
  bool reviewable = false;
  bool launch_evidence = false;
  bool possible_game = false;
  Category category = Category::Unknown;

  bool operator==(const AppClassification&) const = default;
};

struct Discovery {
  std::optional<std::uint64_t> paused_until;
  std::vector<AppClassification> apps;
  std::optional<std::string> notice;
  Diagnostics diagnostics;
  bool offline = false;

  bool operator==(const Discovery&) const = default;
};

// Data-less change signal.
struct Changed {
  bool operator==(const Changed&) const = default;
};

}  // namespace corvane::classification
