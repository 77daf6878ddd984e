/*
 * Checks the scheme, starts the desktop's opener as a child process and blocks until it exits,
 * turning its exit status into success or a message for the user.
 */
#include "platform/desktop/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "platform/desktop/launcher.hpp"

namespace corvane::desktop {

std::expected<void, std::string> open_in_browser(std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected("Only secure web pages can be opened.");
  const std::string target(url);
  char opener[] = "xdg-open";
  // posix_spawnp wants mutable argument pointers ended by a null one; target holds a
  // null-terminated copy of the URL that outlives the call.
  std::vector<char*> argv{opener, const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const ChildAttributes attr;
  const ChildEnvironment environment;
  if (posix_spawnp(&pid, opener, nullptr, attr.get(), argv.data(), environment.get()) != 0) {
    return std::unexpected("Could not open the system browser.");
  }
  // xdg-open hands the URL to the browser and returns; its status says whether that worked.
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("Could not open the system browser.");
  }
  return {};
}

}  // namespace corvane::desktop
