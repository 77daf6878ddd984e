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
//   bool hosted = co_await std::move(host).answer();     // in a task, or through block_on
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

// How long the desktop's panel is given to say whether it hosts tray icons: a panel that does
// not answer by then hangs, where one that runs answers within milliseconds.
inline constexpr std::chrono::milliseconds kTrayHostAnswer = kWatchSettle * 5;

// Whether the desktop shows a tray: its StatusNotifierWatcher says a host is registered, or,
// where it says none (or is not there), an XEmbed tray holds its selection on the X display.
// Asked without holding a thread: ask() sends the question on the session bus and returns;
// answer() is a task that ends with the answer, which a caller may race with a quit. Call ask()
// from outside the runtime's workers, or from a task.
class TrayHostQuestion {
 public:
  // The watcher has `limit` from now to answer.
  static TrayHostQuestion ask(runtime::Runtime& runtime,
                              std::chrono::milliseconds limit = kTrayHostAnswer);
  TrayHostQuestion(TrayHostQuestion&&) noexcept;
  TrayHostQuestion& operator=(TrayHostQuestion&&) noexcept;
  ~TrayHostQuestion();
  // False without a bus, a watcher or a registered host, and without the watcher's reply within
  // the limit: a watcher that does not answer may not take a tray icon either. Where its answer
  // is no, true when `xembed` and an XEmbed tray is there. The task takes the question, and lets
  // its connection go as it ends.
  runtime::Task<bool> answer(bool xembed = true) &&;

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
