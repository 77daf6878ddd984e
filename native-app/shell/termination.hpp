#pragma once
// The desktop ends a session, `systemctl --user stop` a unit and a terminal's Ctrl+C a program
// with SIGTERM, SIGHUP or SIGINT: each of them asks the companion to quit as the tray's Quit
// does, so the quit sequence runs (the game session closes, the store is merged, the crash
// marker goes). The handler only writes a byte to a close-on-exec pipe and gives the three
// signals back their default action, so a second one ends the process at once; a task on the
// runtime reads the pipe and sends the quit. No signal is blocked, so children inherit nothing.

#include <atomic>
#include <expected>
#include <string>

#include "native-app/shell/shell_event.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::shell::termination {

// Installs the handlers, once per process; returns the pipe's read end, which stays open.
std::expected<int, std::string> install();

// True from the moment the first signal is handled, before any task has read the pipe: what
// must stop at once (the launches the companion takes) looks here too.
const std::atomic<bool>& asked();

// Sends the quit on `sender` when the first signal arrives on `fd` (from install()).
runtime::Task<void> quit_on_signal(int fd, ShellSender sender);

}  // namespace corvane::shell::termination
