#pragma once
// The companion process: `run` builds every long-lived object in a fixed order, hands the main
// thread to the UI loop and releases everything in order when the application quits.
//
//   int main(int argc, char** argv) { return corvane::shell::main_entry(argc, argv); }

#include <filesystem>
#include <string>

#include "native-app/updates/config.hpp"

namespace corvane::services {
struct UnsavedQuit;
}

namespace corvane::shell {

// What a quit whose last write of the sessions failed says on standard error, after the
// program's name: what was not saved, and why.
std::string unsaved_quit(const services::UnsavedQuit& unsaved,
                         const std::filesystem::path& data_dir);

// Process entry after the update relaunch-helper check: the exit status.
int run(int argc, char** argv, const updates::Config& config);
// The whole of main: this build's configuration read, then the relaunch helper first.
int main_entry(int argc, char** argv);

}  // namespace corvane::shell
