#pragma once
// What the updater shows: its status, the event that carries it to the window, tray and menu,
// and the user's update policy with its file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class UpdatePolicy : std::uint8_t { Manual = 0, AskFirst = 1, Automatic = 2, Never = 3 };

// "manual", "ask_first", "automatic", "never".
std::string_view policy_json_name(UpdatePolicy policy);
std::optional<UpdatePolicy> policy_from_json_name(std::string_view name);

namespace updates {

struct Status {
  enum class Kind : std::uint8_t {
    Unavailable = 0,
    Idle = 1,
    Checking = 2,
    Available = 3,
    Downloading = 4,
    Downloaded = 5,
    Deferred = 6,
    Restarting = 7,
    UpToDate = 8,
    Failed = 9,
  };
  Kind kind = Kind::Idle;
  // The release version (Available to Restarting) or the failure sentence (Failed).
  std::string text;
  std::uint8_t percent = 0;  // Downloading only

  static Status unavailable() { return {Kind::Unavailable, {}, 0}; }
  static Status idle() { return {Kind::Idle, {}, 0}; }
  static Status checking() { return {Kind::Checking, {}, 0}; }
  static Status available(std::string version) { return {Kind::Available, std::move(version), 0}; }
  static Status downloading(std::string version, std::uint8_t percent) {
    return {Kind::Downloading, std::move(version), percent};
  }
  static Status downloaded(std::string version) {
    return {Kind::Downloaded, std::move(version), 0};
  }
  static Status deferred(std::string version) { return {Kind::Deferred, std::move(version), 0}; }
  static Status restarting(std::string version) {
    return {Kind::Restarting, std::move(version), 0};
  }
  static Status up_to_date() { return {Kind::UpToDate, {}, 0}; }
  static Status failed(std::string message) { return {Kind::Failed, std::move(message), 0}; }

  // Downloaded or Deferred: the two states an installation can begin from.
  bool staged() const { return kind == Kind::Downloaded || kind == Kind::Deferred; }
  // The sentence the user sees; none for Unavailable, Idle and Checking.
  std::optional<std::string> message() const;
};

struct UpdateEvent {
  Status status;
  // 1: show the status's message as the window's notice; 0: update the displays silently.
  std::uint8_t announce = 0;
};

// Reads `update-policy.json` of the data directory. A missing file is Automatic; the error is
// the start-up failure sentence.
std::expected<UpdatePolicy, std::string> load_policy(const std::filesystem::path& data_dir);
std::expected<void, std::string> save_policy(const std::filesystem::path& data_dir,
                                             UpdatePolicy policy);

}  // namespace updates
}  // namespace corvane
