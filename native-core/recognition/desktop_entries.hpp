// Installed XDG desktop entries, indexed by the executable they launch (their TryExec, or the
// program of their Exec line, resolved through PATH and canonicalised). Re-read when one of the
// entry directories changes.
#pragma once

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

 private:
  struct State {
    std::vector<std::optional<std::filesystem::file_time_type>> stamps;
    std::map<std::filesystem::path, DesktopEntry> by_executable;
    bool built = false;
  };
  void rebuild(State& state);

  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> search_;
  common::PoisonableMutex<State> state_;
};

// One entry file's [Desktop Entry] group, with the program it launches (unresolved).
struct ParsedEntry {
  std::optional<std::string> name;
  std::optional<std::string> try_exec;
  std::optional<std::string> exec_program;
  bool game = false;
  bool application = false;
};
std::optional<ParsedEntry> parse_desktop_entry(std::string_view text);

}  // namespace corvane::application_metadata
