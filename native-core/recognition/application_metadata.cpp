/*
 * Provides the shared set of system sources that application metadata is read from, and turns a
 * process record into a session identity. The sources are assembled once, on first use, with
 * desktop entry directories taken from the XDG environment variables.
 */
#include "native-core/recognition/application_metadata.hpp"

#include <cstdlib>

#include "platform/common/unicode.hpp"

namespace corvane::application_metadata {

// A pid can be reused, so the start time goes with it to tell two processes apart.
session_core::ProcessIdentity process_identity(const desktop::ProcessInfo& process) {
  return session_core::ProcessIdentity{common::unicode::lossy_utf8(process.name),
                                       process.start_time_ms, process.pid};
}

namespace {

// The user's directory comes before the shared ones, which is the XDG order of precedence.
// Relative paths are skipped.
std::vector<std::filesystem::path> xdg_application_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/') {
    dirs.emplace_back(std::filesystem::path(data_home) / "applications");
  } else if (home && *home == '/') {
    dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  // "/a::b:/c" gives /a/applications and /c/applications: the empty and the relative part are
  // passed over.
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      dirs.emplace_back(std::filesystem::path(std::string(dir)) / "applications");
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

// The static is initialised once even when threads race to it, so later environment changes are
// not seen.
std::shared_ptr<const Sources> Sources::system() {
  static const std::shared_ptr<const Sources> sources = [] {
    auto s = std::make_shared<Sources>();
    s->process_table = desktop::system_process_table;
    s->workspace = desktop::x11_workspace();
    s->signatures = desktop::system_signature_reader();
    s->desktop_entry_dirs = xdg_application_dirs();
    s->own_pid = desktop::own_pid();
    return s;
  }();
  return sources;
}

}  // namespace corvane::application_metadata
