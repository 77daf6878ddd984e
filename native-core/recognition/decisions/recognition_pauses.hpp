// Pauses the backend asks for ("stop asking for a while"), for everyone or for the signed-in
// account, for every request or only background ones; kept across restarts in
// recognition-pauses.json beside recognition.sqlite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::recognition_pauses {

inline constexpr std::size_t kMaxPauses = 64;
// A new pause may end at most this long after it is recorded: 24 hours and 2 minutes.
inline constexpr uint64_t kMaxPauseSeconds = 86'520;
inline constexpr std::string_view kFileName = "recognition-pauses.json";
inline constexpr std::string_view kSaveFailed =
    "Recognition pause could not be saved; it applies until restart.";

// "global:all", "global:background", or "account:<breadth>:<SHA-256 of the user id>"; nothing
// for an account pause without a signed-in account.
std::optional<std::string> key(bool global, const std::optional<std::string>& account,
                               bool background);

// The pauses file beside the database: its file name replaced.
std::filesystem::path path_beside(const std::filesystem::path& database);

// The file's text for a set of pauses: {"version":1,"pauses":{...}} without white space.
std::string serialize(const std::map<std::string, uint64_t>& pauses);
// The pauses of a file's text; nothing when the text is not exactly that format.
std::optional<std::map<std::string, uint64_t>> parse(std::string_view text);

class Pauses {
 public:
  // Never fails: a missing file is an empty set; an unreadable or invalid one an empty set that
  // is not overwritten in this run.
  static Pauses load(std::optional<std::filesystem::path> path);

  // The end of the latest pause in force for such a request, if any.
  std::optional<uint64_t> active(const std::optional<std::string>& account, bool background,
                                 uint64_t now) const;

  // Records one pause ending at `until` (Unix seconds) and saves the set when allowed.
  void record(bool global, const std::optional<std::string>& account, bool background,
              uint64_t until, uint64_t now);

  const std::map<std::string, uint64_t>& pauses() const { return pauses_; }
  bool persist() const { return persist_; }

 private:
  void save() const;

  std::optional<std::filesystem::path> path_;
  std::map<std::string, uint64_t> pauses_;
  bool persist_ = true;
};

}  // namespace corvane::recognition_pauses
