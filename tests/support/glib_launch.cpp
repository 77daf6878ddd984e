/*
 * Runs a Python helper script as a child process and turns its output into results for the test.
 * For starts, the helper prints one line per entry, with a name, a tab and the name of a record
 * file, and glib_start() reads that file back into the argv the recorder wrote. The
 * default-application query shares only the helper and reads a single line. Trouble with the
 * helper is reported as a test failure, without throwing here.
 */
#include "tests/support/glib_launch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/spawn.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

std::vector<GlibStart> glib_start(std::vector<std::string> argv, const fs::path& records,
                                  std::vector<std::string> environment) {
  fs::create_directories(records);
  // No session bus to announce starts on, and no display to start one from.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
  environment.push_back("DISPLAY=");
  const Finished done = run({.argv = std::move(argv), .environment = std::move(environment)});
  // A bad exit status fails the test but does not stop it: the lines that were printed are still
  // read.
  EXPECT_EQ(done.status, 0) << done.out;
  std::vector<GlibStart> starts;
  std::string_view out = done.out;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    // A last line without a newline is still taken: find() gives npos, substr() returns the rest,
    // and the empty view ends the loop.
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    // Splitting at the last tab keeps a name that itself contains tabs whole.
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) {
      ADD_FAILURE() << "glib_launch.py: " << line;
      continue;
    }
    GlibStart start{std::string(line.substr(0, tab)), std::nullopt};
    // A "-" means no record. A named record that cannot be opened gives the same result, an entry
    // without argv.
    if (const std::string_view n = line.substr(tab + 1); n != "-") {
      std::ifstream in(records / std::string(n), std::ios::binary);
      if (in) {
        const std::string record{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::string> words;
        // Each word ends with a NUL, so the record "a\0\0" gives "a" and an empty argument, and
        // reading stops at offset 3 with no extra word.
        for (std::size_t at = 0; at < record.size();) {
          const std::size_t nul = record.find('\0', at);
          words.push_back(record.substr(at, nul - at));
          at = nul == std::string::npos ? record.size() : nul + 1;
        }
        start.argv = std::move(words);
      }
    }
    starts.push_back(std::move(start));
  }
  return starts;
}

}  // namespace

void make_recorder(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // The shell's printf repeats its format for each argument, ending every one with a NUL. The
  // stream is a temporary, closed at the end of this statement, so the script is complete before
  // it becomes executable.
  std::ofstream(file) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$RECORD\"\n";
  fs::permissions(file, fs::perms::owner_all);
}

std::vector<GlibStart> glib_start_files(const std::vector<fs::path>& entries,
                                        const fs::path& records,
                                        const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_GLIB_LAUNCH, "files",
                                   records.string()};
  for (const auto& entry : entries) argv.push_back(entry.string());
  return glib_start(std::move(argv), records, environment);
}

std::vector<GlibStart> glib_start_menu(const fs::path& records,
                                       const std::vector<std::string>& environment) {
  return glib_start({"/usr/bin/python3", CORVANE_GLIB_LAUNCH, "menu", records.string()}, records,
                    environment);
}

std::optional<std::string> glib_default(const std::string& type,
                                        const std::vector<std::string>& environment) {
  const Finished done = run({.argv = {"/usr/bin/python3", CORVANE_GLIB_LAUNCH, "default", type},
                             .environment = environment});
  EXPECT_EQ(done.status, 0) << done.out;
  // An empty line is a valid answer, meaning no default. Output without a final newline is not an
  // answer and fails the test.
  if (!done.out.ends_with('\n')) {
    ADD_FAILURE() << "glib_launch.py: " << done.out;
    return std::nullopt;
  }
  const std::string id = done.out.substr(0, done.out.size() - 1);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace corvane::test
