#pragma once
// The companion's start: `run` builds every long-lived object in a fixed order, hands the main
// thread to the UI loop and releases everything in order when the application quits.
//
//   int main(int argc, char** argv) { return corvane::shell::main_entry(argc, argv); }

#include "native-app/updates/config.hpp"

namespace corvane::shell {

// Process entry after the update relaunch-helper check: the exit status.
int run(int argc, char** argv, const updates::Config& config);
// The whole of main: this build's configuration read, then the relaunch helper first.
int main_entry(int argc, char** argv);

}  // namespace corvane::shell
