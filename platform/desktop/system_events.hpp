#pragma once
// What the desktop tells a running program about itself: system sleep and wake (logind's
// PrepareForSleep on the system bus) and the appearance and motion settings (the settings portal
// on the session bus). Each watcher's connection is served by the runtime, and its callback is
// called from the runtime's threads.
//
//   auto sleep = desktop::SleepWatch::start(runtime, [](bool sleeping) { ... });
//   auto looks = desktop::AppearanceWatch::start(runtime, [](desktop::Appearance a) { ... });
//   bool reduce = (*looks)->current().reduce_motion;
//   auto host = desktop::TrayHostQuestion::ask(runtime);   // the reply comes while work goes on
//   bool hosted = host.answer();
//   bool came = co_await desktop::tray_host_appears(std::chrono::seconds(60));   // in a task
//
// start() waits, for at most `settle`, until the bus has the watch in place (and the appearance
// its first values), so nothing that happens after it returns is missed; call it from outside
// the runtime's workers. Whatever arrives later still counts. Once a watcher is destroyed its
// callback is not called again (a call under way then is waited for).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/task.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::desktop {

struct Appearance {
  bool dark = false;
  bool reduce_motion = false;
  bool operator==(const Appearance&) const = default;
};

inline constexpr std::chrono::milliseconds kWatchSettle{1000};

struct ServedBus;

class SleepWatch {
 public:
  // Fails when there is no system bus.
  static std::expected<std::unique_ptr<SleepWatch>, std::string> start(
      runtime::Runtime& runtime, std::function<void(bool sleeping)> on_change,
      std::chrono::milliseconds settle = kWatchSettle);
  ~SleepWatch();

 private:
  SleepWatch() = default;
  std::unique_ptr<ServedBus> bus_;
};

class AppearanceWatch {
 public:
  // Fails when there is no session bus; without the portal the look is light with motion on.
  // `on_change` gets every change after start() returned.
  static std::expected<std::unique_ptr<AppearanceWatch>, std::string> start(
      runtime::Runtime& runtime, std::function<void(Appearance)> on_change,
      std::chrono::milliseconds settle = kWatchSettle);
  // start() in two steps, so that the desktop answers while the caller does other work: begin()
  // opens the bus and asks for the settings; settle() waits for their first values (`settle` at
  // the most), and `on_change` gets every change after it returned.
  static std::expected<std::unique_ptr<AppearanceWatch>, std::string> begin(
      runtime::Runtime& runtime, std::function<void(Appearance)> on_change);
  void settle(std::chrono::milliseconds settle = kWatchSettle);
  ~AppearanceWatch();
  Appearance current() const;

  struct State;

 private:
  AppearanceWatch() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<ServedBus> bus_;
};

// How long a start gives the desktop's panel to answer whether it hosts tray icons.
inline constexpr std::chrono::milliseconds kTrayHostAnswer = kWatchSettle * 5;

// Whether the desktop's panel hosts StatusNotifierItems (its StatusNotifierWatcher says a host
// is registered), asked on the session bus without waiting: ask() sends the question and
// returns, answer() waits for the reply. Call both from outside the runtime's workers.
class TrayHostQuestion {
 public:
  static TrayHostQuestion ask(runtime::Runtime& runtime);
  TrayHostQuestion(TrayHostQuestion&&) noexcept;
  TrayHostQuestion& operator=(TrayHostQuestion&&) noexcept;
  ~TrayHostQuestion();
  // False without a bus, a watcher or a registered host, or without a reply within `limit`.
  // Lets the connection go.
  bool answer(std::chrono::milliseconds limit = kTrayHostAnswer);

  struct State;

 private:
  TrayHostQuestion() = default;
  std::unique_ptr<ServedBus> bus_;
  std::shared_ptr<State> state_;
};

// How often tray_host_appears looks at the X display, where an XEmbed tray announces itself only
// to the X clients that watch the root window.
inline constexpr std::chrono::milliseconds kTrayLook{500};

// Waits, for at most `limit`, until the desktop shows a tray: its StatusNotifierWatcher says a
// host is registered (asked again whenever the watcher's name changes owner or a host
// registers), or an XEmbed tray holds its selection on the X display (looked at every
// kTrayLook). True as soon as either is there, false when neither came in time. A desktop
// starts its panel beside the programs of the login; this waits for it without asking the
// toolkit, which keeps its first answer for the life of the process.
runtime::Task<bool> tray_host_appears(std::chrono::milliseconds limit);

}  // namespace corvane::desktop
