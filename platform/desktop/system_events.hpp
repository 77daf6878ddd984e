#pragma once
// What the desktop tells a running program about itself: system sleep and wake (logind's
// PrepareForSleep on the system bus) and the appearance and motion settings (the settings portal
// on the session bus). Each watcher runs its bus on a thread of its own and calls back from it.
//
//   auto sleep = desktop::SleepWatch::start([](bool sleeping) { ... });
//   auto looks = desktop::AppearanceWatch::start([](desktop::Appearance a) { ... });
//   bool reduce = (*looks)->current().reduce_motion;

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvane::desktop {

struct Appearance {
  bool dark = false;
  bool reduce_motion = false;
  bool operator==(const Appearance&) const = default;
};

class BusThread;

class SleepWatch {
 public:
  // Fails when there is no system bus.
  static std::expected<std::unique_ptr<SleepWatch>, std::string> start(
      std::function<void(bool sleeping)> on_change);
  ~SleepWatch();

 private:
  SleepWatch() = default;
  std::unique_ptr<BusThread> bus_;
};

class AppearanceWatch {
 public:
  // Fails when there is no session bus; without the portal the look is light with motion on.
  static std::expected<std::unique_ptr<AppearanceWatch>, std::string> start(
      std::function<void(Appearance)> on_change);
  ~AppearanceWatch();
  Appearance current() const;

  struct State;

 private:
  AppearanceWatch() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<BusThread> bus_;
};

}  // namespace corvane::desktop
