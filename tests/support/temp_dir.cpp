/*
 * Creates uniquely named folders with mkdtemp, deletes them with their owner, and lays out a home
 * folder's environment.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace corvane::test {

namespace {

// Takes the pattern by value because mkdtemp overwrites its trailing Xs in place with the name it
// made.
std::filesystem::path made(std::string pattern) {
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
  return pattern;
}

}  // namespace

TempDir::TempDir()
    : path_(made((std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string())) {}

TempDir::TempDir(ShortPath) : path_(made("/tmp/corvane-XXXXXX")) {}

std::vector<std::string> home_environment(const std::filesystem::path& home) {
  const std::filesystem::path runtime = home / "run";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  // Replaces the mode outright, so the folder ends up 0700 whatever the umask left; errors go to
  // `ec` and are not reported.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return {"HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_STATE_HOME=" + (home / ".local/state").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_RUNTIME_DIR=" + runtime.string()};
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::test
