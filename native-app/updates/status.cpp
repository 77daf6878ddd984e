/*
 * Turns update policies and updater states into text, and keeps the user's policy in a small JSON
 * file. Saving and loading share one table of names, so a saved policy reads back as the same
 * value. Loading is strict: a missing file gives the default, while a malformed one is an error
 * and is not replaced by a default.
 */
#include "native-app/updates/status.hpp"

#include "native-app/updates/private_files.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"

namespace corvane {

std::string_view policy_json_name(UpdatePolicy policy) {
  switch (policy) {
    case UpdatePolicy::Manual:
      return "manual";
    case UpdatePolicy::AskFirst:
      return "ask_first";
    case UpdatePolicy::Automatic:
      return "automatic";
    case UpdatePolicy::Never:
      return "never";
  }
  // Reached for a value outside the enumeration; it falls back to the name that turns updates off.
  return "never";
}

std::optional<UpdatePolicy> policy_from_json_name(std::string_view name) {
  // Searching through policy_json_name keeps both directions in step. A new policy must join this
  // list, or its own saved file would be refused. The match is exact, so "Manual" finds nothing.
  for (auto p : {UpdatePolicy::Manual, UpdatePolicy::AskFirst, UpdatePolicy::Automatic,
                 UpdatePolicy::Never}) {
    if (policy_json_name(p) == name) return p;
  }
  return std::nullopt;
}

namespace updates {

std::optional<std::string> Status::message() const {
  switch (kind) {
    case Kind::Unavailable:
    case Kind::Idle:
    case Kind::Checking:
      return std::nullopt;
    case Kind::Available:
      return "Corvane Molvend " + text +
             " is available. Choose Check for Updates again to download it.";
    case Kind::Downloading:
      return "Downloading Corvane Molvend " + text + " (" + std::to_string(percent) + "%).";
    case Kind::Downloaded:
      return "Corvane Molvend " + text +
             " is downloaded. It will install automatically when tracking is idle if automatic "
             "updates are enabled.";
    case Kind::Deferred:
      return "Corvane Molvend " + text +
             " is ready. Installation will wait until the tracked game ends.";
    case Kind::Restarting:
      return "Restarting Corvane Molvend " + text + "\u2026";
    case Kind::UpToDate:
      return "Corvane Molvend is up to date.";
    case Kind::Failed:
      return "Update check failed: " + text;
  }
  return std::nullopt;
}

std::expected<UpdatePolicy, std::string> load_policy(const std::filesystem::path& data_dir) {
  namespace files = common::files;
  namespace json = common::json;
  // read_bounded refuses links and anything but a regular file without following them.
  auto text = files::read_bounded(data_dir / "update-policy.json", 128);
  if (!text) {
    switch (text.error().code) {
      case files::FileErrc::kNotFound:
        return UpdatePolicy::Automatic;
      case files::FileErrc::kTooLarge:
      case files::FileErrc::kNotRegular:
      case files::FileErrc::kSymlink:
        return std::unexpected("The update policy file is invalid.");
      default:
        // Other failures, such as a denied read, say nothing about the contents and so get a
        // different sentence.
        return std::unexpected("The update policy could not be read.");
    }
  }
  auto doc = json::parse(*text, {.max_bytes = 128});
  // The object must hold this one member and no other: {"policy":"manual"} loads, and a further
  // member makes the file invalid.
  if (!doc || !json::expect_exact_members(*doc, {"policy"})) {
    return std::unexpected("The update policy file is invalid.");
  }
  auto name = json::get_string(*doc, "policy");
  if (!name) return std::unexpected("The update policy file is invalid.");
  auto policy = policy_from_json_name(*name);
  if (!policy) return std::unexpected("The update policy file is invalid.");
  return *policy;
}

std::expected<void, std::string> save_policy(const std::filesystem::path& data_dir,
                                             UpdatePolicy policy) {
  // The directory comes first because on a first save it may not exist yet, and the file is
  // written inside it.
  if (!ensure_data_directory(data_dir)) {
    return std::unexpected("The update policy could not be saved.");
  }
  common::json::Writer w;
  w.begin_object().key("policy").string(policy_json_name(policy)).end_object();
  // The longest names have nine letters, so the text stays far below the 128 bytes that
  // load_policy accepts.
  if (!atomic_private_write(data_dir, "update-policy.json", w.str())) {
    return std::unexpected("The update policy could not be saved.");
  }
  return {};
}

}  // namespace updates
}  // namespace corvane
