// Local evidence that a running application is a game, found before the backend is asked:
// from the launcher libraries, the game catalogue, a title match, a helper downgrade or a
// signed declaration. The label names the rule that produced it and travels to the interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::launcher_libraries {

// The complete label vocabulary.
namespace label {
inline constexpr std::string_view kSteamLaunchExecutable = "Steam launch executable";
inline constexpr std::string_view kEpicLaunchExecutable = "Epic launch executable";
inline constexpr std::string_view kSteamInstalledPackage = "Steam installed package";
inline constexpr std::string_view kEpicInstalledPackage = "Epic installed package";
inline constexpr std::string_view kSteamTitleMetadata = "Steam game title + executable metadata";
inline constexpr std::string_view kEpicTitleMetadata = "Epic game title + executable metadata";
inline constexpr std::string_view kCatalogHelper = "Game catalog name on a helper process";
inline constexpr std::string_view kCatalogExecutable = "Game catalog executable";
inline constexpr std::string_view kCatalogLauncher = "Game catalog launcher";
inline constexpr std::string_view kSignedDeclaration =
    "Signed macOS game declaration + catalog title";
// Not produced as evidence: the reason given to an evidence-backed game answer without a label.
inline constexpr std::string_view kLauncherLaunchExecutable = "launcher launch executable";

inline constexpr std::array<std::string_view, 11> kAll{
    kSteamLaunchExecutable, kEpicLaunchExecutable, kSteamInstalledPackage,
    kEpicInstalledPackage,  kSteamTitleMetadata,   kEpicTitleMetadata,
    kCatalogHelper,         kCatalogExecutable,    kCatalogLauncher,
    kSignedDeclaration,     kLauncherLaunchExecutable};
}  // namespace label

struct Evidence {
  std::optional<std::string> title;
  std::optional<uint32_t> steam_app_id;
  std::string_view label;    // one of label::kAll
  bool launch_match = false;  // the executable is a known launch target of the game
  bool declaration = false;   // the process's own metadata confirms the evidence

  bool operator==(const Evidence&) const = default;

  // Evidence from an installed package: the install directory matched, nothing more.
  static Evidence installed_package(std::string_view label, std::optional<std::string> title,
                                    std::optional<uint32_t> steam_app_id) {
    return Evidence{std::move(title), steam_app_id, label, false, false};
  }
  // A signed macOS game declaration: no title or app id of its own.
  static Evidence signed_declaration() {
    return Evidence{std::nullopt, std::nullopt, label::kSignedDeclaration, false, true};
  }
};

}  // namespace corvane::launcher_libraries
