/*
 * Decides whether a process looks like a helper, such as a crash handler or an editor, and adjusts
 * what launchers and catalogues say about it accordingly. The veto for catalogue answers and the
 * shaping of launcher evidence both put the executable and then the product name to the helper
 * rules. Only evidence that passes as no helper's goes on to the title comparison, which can raise
 * its declaration flag.
 */
#include "native-core/recognition/metadata/helper_metadata.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "native-core/recognition/launchers/helper_processes.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::helper_metadata {
namespace {

namespace uni = common::unicode;
using helper_processes::helper_name;
using helper_processes::is_helper;
using launcher_libraries::Evidence;
namespace label = launcher_libraries::label;
using uni::compact;

// Looked up with the compacted title, so an entry must be written in compacted form to match.
constexpr std::array<std::string_view, 5> kGenericTitles{"app", "game", "play", "client",
                                                         "application"};

}  // namespace

bool catalog_metadata_allowed(const application_metadata::Metadata& metadata) {
  std::filesystem::path executable(metadata.executable);
  std::optional<std::string> stem;
  std::string raw = executable.stem().string();
  // A stem that is not valid UTF-8 is withheld, but the path itself is still tested.
  if (uni::is_valid_utf8(raw)) stem = raw;
  if (is_helper(executable, stem)) return false;
  if (metadata.product && helper_name(*metadata.product, stem, metadata.publisher)) return false;
  return true;
}

bool title_matches(const std::string& title, const application_metadata::Metadata& metadata) {
  std::string t = compact(title);
  if (uni::scalar_count(t) < 3 || std::ranges::find(kGenericTitles, t) != kGenericTitles.end())
    return false;
  if (!metadata.product || !metadata.publisher) return false;
  std::string stem = std::filesystem::path(metadata.executable).stem().string();
  if (!uni::is_valid_utf8(stem)) return false;
  std::string publisher = compact(*metadata.publisher);
  if (publisher.empty()) return false;
  if (compact(stem) != t) return false;
  std::string product = compact(*metadata.product);
  // With the publisher "Quarry Works" and the title "Star Quarry 2", the product may read "Star
  // Quarry 2" or "Quarry Works Star Quarry 2".
  return product == t || product == publisher + t;
}

Evidence for_metadata(Evidence evidence, const application_metadata::Metadata& metadata) {
  std::filesystem::path executable(metadata.executable);
  bool helper =
      is_helper(executable, evidence.title) ||
      (metadata.product && helper_name(*metadata.product, evidence.title, metadata.publisher));
  if (helper) {
    // Both flags are cleared before the label is chosen, and a label of neither Steam nor the
    // catalogue falls to the Epic one.
    evidence.launch_match = false;
    evidence.declaration = false;
    if (evidence.label.starts_with("Steam")) {
      evidence.label = label::kSteamInstalledPackage;
    } else if (evidence.label.starts_with("Game catalog")) {
      evidence.label = label::kCatalogHelper;
    } else {
      evidence.label = label::kEpicInstalledPackage;
    }
    return evidence;
  }
  // Evidence that already has a launch match keeps its label and flags.
  if (evidence.title && !evidence.launch_match && title_matches(*evidence.title, metadata)) {
    evidence.declaration = true;
    evidence.label = evidence.label.starts_with("Steam") ? label::kSteamTitleMetadata
                                                         : label::kEpicTitleMetadata;
  }
  return evidence;
}

}  // namespace corvane::helper_metadata
