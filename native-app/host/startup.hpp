// Start at login: the controller the shell creates at start-up and hands to the host. The first
// run turns the login item on once (the settings flag "startup_initialized" remembers that it
// did); afterwards only the user's switch changes it, and every change is read back.
//
//   auto controller = startup::Controller::create(store);   // error: start-up stops
//   controller.value()->initialize_default(true);            // first run only
//   auto prefs = controller.value()->set_open_at_login(false);   // the state read back
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/common/lock.hpp"

namespace corvane::local_store {
class LocalStore;
}

namespace corvane::startup {

inline constexpr char kInitializedKey[] = "startup_initialized";

// The login item as read back from the system.
struct Preferences {
  bool enabled = false;
};

// Where the login item lives.
class Registration {
 public:
  virtual ~Registration() = default;
  virtual std::expected<void, std::string> set(bool enabled) = 0;
  virtual std::expected<bool, std::string> enabled() = 0;
};

// Remembers that the first-run default has been applied.
class Marker {
 public:
  virtual ~Marker() = default;
  virtual std::expected<void, std::string> mark_initialized() = 0;
};

// The XDG autostart entry of the running executable.
std::expected<std::unique_ptr<Registration>, std::string> platform_registration();

class Controller {
 public:
  // Reads "startup_initialized" (a read error is kept and answered by every operation) and
  // builds the platform registration; its error is the controller's.
  static std::expected<std::shared_ptr<Controller>, std::string> create(
      std::shared_ptr<local_store::LocalStore> store);
  static std::shared_ptr<Controller> create(std::shared_ptr<local_store::LocalStore> store,
                                            std::unique_ptr<Registration> registration);

  std::expected<void, std::string> initialize_default(bool installed);
  std::expected<Preferences, std::string> preferences();
  std::expected<Preferences, std::string> set_open_at_login(bool enabled);

  struct State {
    std::optional<std::string> read_error;
    std::unique_ptr<Marker> marker;
    bool initialized = false;
  };

 private:
  Controller(std::unique_ptr<Registration> registration, State state)
      : registration_(std::move(registration)), state_(std::move(state)) {}

  std::unique_ptr<Registration> registration_;
  common::PoisonableMutex<State> state_;
};

}  // namespace corvane::startup
