#pragma once
// The desktop ends a session, `systemctl --user stop` a unit and a terminal's Ctrl+C a program
// with SIGTERM, SIGHUP or SIGINT: each of them asks the companion to quit as the tray's Quit
// does, so the quit sequence runs (the game session closes, the store is merged, the crash
// marker goes).
//
// The three are blocked in every thread from the start of main (block(), before any thread is
// made) and read from a close-on-exec signal descriptor by a task on the runtime. A signal sent
// to the process stays pending until that task reads it, so what must stop at once (the launches
// the companion takes) looks at what is pending (asked()), however late any thread runs; the task
// asks the quit before it takes the signal. A second signal, of any of the three, ends the process
// at once, as for a quit that is stuck. The programs the companion starts begin with no signal
// blocked and each at its default action (desktop::ChildAttributes).

#include <expected>
#include <string>

#include "native-app/shell/shell_event.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::shell::termination {

// Blocks the three in the calling thread, at their default actions; called before any thread is
// made, every thread inherits the mask.
void block();

// Opens the signal descriptor, once per process; returns it, and it stays open.
std::expected<int, std::string> install();

// True while one of the three has been sent to the process and not yet taken by quit_on_signal,
// which asks the quit before it takes one.
bool asked();

// Sends the quit on `sender` when the first signal arrives on `fd` (from install()), and ends
// the process at the next.
runtime::Task<void> quit_on_signal(int fd, ShellSender sender);

}  // namespace corvane::shell::termination
