// Installed XDG desktop entries, indexed by the executable they launch (their TryExec, or the
// program of their Exec line, resolved through PATH and canonicalised). Re-read when one of the
// entry directories changes. Each file is read by the platform's desktop-entry reader, as
// desktops read it; what is recognition's own is which entries count and what they launch. As
// in the menu, the first folder holding a desktop-file id decides it: a user's entry hides the
// system's entry of the same id, and a hidden entry (Hidden=true) is a deleted one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/lock.hpp"

namespace corvane::application_metadata {

struct DesktopEntry {
  std::string id;  // the file name without ".desktop" (sub-folders joined with "-")
  std::optional<std::string> name;
  bool game = false;  // Categories lists Game

  bool operator==(const DesktopEntry&) const = default;
};

class DesktopEntries {
 public:
  // `dirs`: the "applications" folders, most important first; `path`: the PATH used to find
  // programs named without a folder.
  DesktopEntries(std::vector<std::filesystem::path> dirs, std::string path);

  std::optional<DesktopEntry> find(const std::filesystem::path& canonical_executable);
  // Counts the times the index was read: an answer of `find` holds until the count moves.
  // Looks at the entry folders first, as `find` does.
  std::uint64_t generation();

 private:
  struct State {
    std::vector<std::optional<std::filesystem::file_time_type>> stamps;
    std::map<std::filesystem::path, DesktopEntry> by_executable;
    bool built = false;
    std::uint64_t generation = 0;
  };
  // Reads the entries again when a folder changed.
  void refresh(State& state);
  void rebuild(State& state);

  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> search_;
  common::PoisonableMutex<State> state_;
};

}  // namespace corvane::application_metadata
