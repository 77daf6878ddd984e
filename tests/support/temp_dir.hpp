// A private temporary directory for one test, removed with its contents afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

// Asks for a folder whose path stays short whatever TMPDIR names: one that holds a socket,
// whose address takes at most 107 bytes of path.
struct ShortPath {};

class TempDir {
 public:
  TempDir();
  // /tmp/corvane-XXXXXX, the Xs made unique.
  explicit TempDir(ShortPath);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The variables ("NAME=value") that give a program `home` as its own: HOME, and the XDG base
// folders inside it, its runtime folder made and private. A daemon a test starts, or that a
// test's bus starts, writes there and never in the home of whoever runs the tests.
std::vector<std::string> home_environment(const std::filesystem::path& home);

}  // namespace corvane::test
