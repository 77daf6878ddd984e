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
// asks the quit before it takes the signal.
//
// Signals that come together are one quit: a service manager stopping a login's scope sends
// SIGTERM and at once SIGHUP, `timeout` signals the process and then its group, and the kernel
// merges a signal sent while the same one is pending. A later signal, a person's Ctrl+C at a quit
// that hangs, ends the process once the quit has run past what a quit takes (kStuckAfter): at
// once when it comes after that, and when the quit gets there when it came before.
// Programs the companion starts begin with no signal blocked and each at its default action
// (desktop::ChildAttributes), and so do those a library forks (block() sees to it), unless the
// library sets its caller's mask again in the child, or starts them with posix_spawn or vfork.
// libdbus does the first when it autolaunches the session bus for Qt's D-Bus: the start that runs
// the toolkit starts that bus itself first (autolaunch_session_bus()) and gives its address to
// every D-Bus client of the process, so that none autolaunches one (use_session_bus()).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/shell_event.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::shell::termination {

// How long a quit runs before a further signal takes it for stuck: what a start gives a companion
// that is ending to let go (the runtime's shut-down limit and the steps of the quit around it).
inline constexpr std::chrono::milliseconds kStuckAfter = instance::kEndingWait;

// How far apart signals that come together may be taken: the senders above send theirs within
// microseconds, which a busy machine stretches to some milliseconds before they are read, while
// a person who presses Ctrl+C again at a quit that does not end has waited for it some seconds.
inline constexpr std::chrono::milliseconds kTogether{1000};

// What a signal taken means, from the moment the first one was taken: the quit, one that came
// together with it, one that came later (the process ends by it once the quit is stuck), or one
// that came once the quit was stuck (the process ends by it at once).
enum class Taken { quit, same_quit, later, stuck };

class QuitRule {
 public:
  // The end of a stuck quit by a signal that came during it.
  struct Ending {
    runtime::Instant at;
    int signal = 0;
  };

  Taken take(runtime::Instant now, int signal);
  // Set by the first later signal.
  std::optional<Ending> ending() const { return ending_; }

 private:
  std::optional<runtime::Instant> first_;
  std::optional<Ending> ending_;
};

// Blocks the three in the calling thread, at their default actions, and has every child a fork
// makes from here on begin with them unblocked; called before any thread is made, every thread
// inherits the mask.
void block();

// The session bus that autolaunch_session_bus() looked for.
struct AutolaunchedBus {
  // The D-Bus clients of the process would autolaunch one: the desktop gives no session bus (no
  // address, none in XDG_RUNTIME_DIR) but an X display, and the machine has its id.
  bool needed = false;
  // The address dbus-launch gave, of the bus it started or found for the display; empty where it
  // gave none in time (it failed, or took longer than the start waits).
  std::string address;
  // No session bus at all: the desktop gives none, and none was started or found, so nothing
  // reached through one (the desktop's tray among them) can be had.
  bool none = false;
};

// What a process whose start gave up on its session bus gives its D-Bus clients as the bus's
// address: one that none of them (libdbus, GLib, sd-bus) can reach, nor takes as a sign to
// autolaunch a bus of its own, as they do without an address.
inline constexpr char kNoSessionBus[] = "disabled:";

// Where the desktop gives no session bus but an X display, starts the bus that libdbus would
// autolaunch for this display, as libdbus does (dbus-launch --autolaunch), as a program the
// companion starts: libdbus's own start, which finds it there, would leave its daemon with the
// three blocked for good. Awaited before any D-Bus client connects and before the toolkit makes
// anything, by the start that will run the toolkit. Ends once dbus-launch has given the bus's
// address, whether or not it (or a helper it leaves) keeps its output open, or after `limit`
// (dbus-launch makes one in a tenth of a second or so, some seconds at a busy login); a launcher
// still running then, or when the task is aborted (a quit), is killed. A bus it has made by then
// stays for the session: it takes the quit signals, and ends with the display.
runtime::Task<AutolaunchedBus> autolaunch_session_bus(std::chrono::milliseconds limit);

// Makes `bus`, where one was needed, the session bus of every D-Bus client of the process (the
// toolkit's libdbus, libsecret's GLib, sd-bus), and of the programs it starts: its address in
// DBUS_SESSION_BUS_ADDRESS, where none of them finds an autolaunched bus by itself (sd-bus does
// not autolaunch). Where the start gave up on it, the process's own clients get kNoSessionBus,
// so that nothing autolaunches one behind its back with the quit signals blocked, while the
// programs it starts keep the person's environment: they live on, and look for a bus
// themselves. Called on the main thread before any client connects, and before the toolkit's
// threads run: the runtime's threads read no environment.
void use_session_bus(const AutolaunchedBus& bus);

// Opens the signal descriptor, once per process; returns it, and it stays open.
std::expected<int, std::string> install();

// True while one of the three has been sent to the process and not yet taken by quit_on_signal,
// which asks the quit before it takes one.
bool asked();

// Sends the quit on `sender` when the first signal arrives on `fd` (from install()), and ends
// the process once that quit is stuck (kStuckAfter on the runtime's clock) by a signal that came
// later than the first (QuitRule).
// `between`, when given, is awaited after the quit is asked and before its signal is taken.
runtime::Task<void> quit_on_signal(int fd, ShellSender sender,
                                   std::function<runtime::Task<void>()> between = {});

// The end of the process once its run has returned `status`. Where the runtime's shut-down left
// a thread running (runtime::threads_left_behind), the process ends at once with `status`,
// without exit()'s clean-up, which would run beside that thread. Otherwise it waits up to
// `limit` for the requests still under way (http::end_curl_uses). A quit signal taken meanwhile
// ends the wait, unless it came together with the quit that is ending, and so does a stuck quit
// that a later signal came during (QuitRule). A request still inside the HTTP library then ends
// the process at once with `status`, without exit's clean-up, which would free the library's
// state under it; otherwise `status` is returned.
int end_requests(int status, std::chrono::milliseconds limit);

}  // namespace corvane::shell::termination
