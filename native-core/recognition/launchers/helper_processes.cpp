/*
 * Classifies a name as a helper's by splitting it into words and testing them against fixed
 * tables, from the surest signs to the weakest. Signs that hold whatever the game is called come
 * first; the title and publisher are consulted only before the last, weakest test. is_helper
 * applies this to an executable's stem and then also looks for well-known programs by exact name.
 */
#include "native-core/recognition/launchers/helper_processes.hpp"

#include <algorithm>
#include <array>

#include "platform/common/unicode.hpp"

namespace corvane::helper_processes {
namespace {

namespace uni = common::unicode;
using uni::compact;
using uni::words;

// Compared with the whole lower-cased stem, so a longer name that merely contains one of these
// does not match.
constexpr std::array<std::string_view, 20> kHelperNames{
    "cmd",     "java",     "node",     "pwsh",     "javaw",      "brave",         "opera",
    "python",  "chrome",   "msedge",   "safari",   "pythonw",    "wscript",       "cscript",
    "firefox", "rundll32", "electron", "chromium", "powershell", "msedgewebview2"};
constexpr std::array<std::string_view, 3> kPlatformWords{"windows", "win", "x"};
constexpr std::array<std::string_view, 2> kMarkerWords{"crashpad", "anticheat"};
constexpr std::array<std::string_view, 9> kJoinedNames{
    "dxsetup",       "vcredist",       "gameeditor",        "gamehelper",       "gamelauncher",
    "epicwebhelper", "steamwebhelper", "crashreportclient", "unitycrashhandler"};
constexpr std::array<std::string_view, 15> kRoleWords{
    "setup",       "prereq",       "redist",       "helper",        "editor",
    "updater",     "webview",      "launcher",     "bootstrap",     "uninstall",
    "uninstaller", "bootstrapper", "prerequisite", "prerequisites", "redistributable"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool role(std::string_view word) {
  return in(kRoleWords, word);
}
// "setup", "helper" and "editor" are left out because a game's own title may contain them; they
// count only alone or as the last word.
bool strong_role(std::string_view word) {
  return role(word) && word != "setup" && word != "helper" && word != "editor";
}

// Catches markers that word splitting has separated, such as "crash" followed by "handler". The
// order matters: the reverse pair does not match.
bool marker_pair(std::string_view a, std::string_view b) {
  if (a == "anti") return b == "cheat";
  if (a == "web") return b == "view";
  if (a == "dedicated") return b == "server";
  if (a == "crash") {
    return b == "pad" || b == "report" || b == "reporter" || b == "reporting" || b == "handler";
  }
  return false;
}

// The file stem (name without its last extension) of a path, decoded lossily.
std::string stem_of(const std::filesystem::path& path) {
  if (!path.has_filename()) return {};
  return uni::lossy_utf8(path.stem().string());
}

}  // namespace

bool helper_name(std::string_view name, const std::optional<std::string>& title,
                 const std::optional<std::string>& publisher) {
  // Platform words are stripped from the end only, so that a role word before them becomes the
  // last word.
  std::vector<std::string> w = words(name);
  while (!w.empty() && in(kPlatformWords, w.back())) w.pop_back();
  for (const auto& word : w) {
    if (in(kMarkerWords, word)) return true;
  }
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (marker_pair(w[i], w[i + 1])) return true;
  }
  // Joining the words makes the match independent of how the name was split: "Game Launcher" and
  // "GameLauncher" both give "gamelauncher".
  std::string joined;
  for (const auto& word : w) joined += word;
  if (in(kJoinedNames, joined)) return true;
  if (w.size() == 1 && role(w.front())) return true;
  for (const auto& word : w) {
    if (strong_role(word)) return true;
  }
  // Nothing may be left after the stripping, and the final test reads the last word, which an
  // empty list does not have.
  if (w.empty()) return false;
  if (title) {
    std::string c_name = compact(name);
    std::string c_title = compact(*title);
    if (c_name == c_title) return false;
    // With publisher "Big Studio" and title "Setup", the name "BigStudioSetup" equals both joined
    // together and is taken as the game's own.
    if (publisher && c_name == compact(*publisher) + c_title) return false;
  }
  // "MyGameSetup" with the title "My Game" gets this far because the two differ, and its last word
  // "setup" makes it a helper.
  return role(w.back());
}

bool is_helper(const std::filesystem::path& executable, const std::optional<std::string>& title) {
  std::string stem = stem_of(executable);
  if (helper_name(stem, title, std::nullopt)) return true;
  std::string lowered = stem;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return in(kHelperNames, lowered);
}

}  // namespace corvane::helper_processes
