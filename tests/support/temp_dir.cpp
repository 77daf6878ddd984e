#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace corvane::test {

namespace {

std::filesystem::path made(std::string pattern) {
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
  return pattern;
}

}  // namespace

TempDir::TempDir()
    : path_(made((std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string())) {}

TempDir::TempDir(ShortPath) : path_(made("/tmp/corvane-XXXXXX")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::test
