#pragma once
// The companion process: `run` builds every long-lived object in a fixed order, hands the main
// thread to the UI loop and releases everything in order when the application quits.
//
//   int main(int argc, char** argv) { return corvane::shell::main_entry(argc, argv); }

namespace corvane::shell {

// Process entry after the update relaunch-helper check: the exit status.
int run(int argc, char** argv);
// The whole of main, the relaunch helper first.
int main_entry(int argc, char** argv);

}  // namespace corvane::shell
