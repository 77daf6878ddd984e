/*
 * Controls whether the program starts at login, combining a stored first-run flag with the
 * system's login item. Creation reads the flag once and keeps either its value or the read error
 * in a state guarded by one lock. The operations run under that lock, and a kept read error stops
 * them before they touch the login item. Changes store the flag first and alter the login item
 * second, so a failed save leaves the system as it was. The state reported to callers is read from
 * the login item itself, not from the flag.
 */
#include "native-app/host/startup.hpp"

#include "native-core/backend/operations.hpp"
#include "native-core/storage/local_store.hpp"
#include "platform/desktop/autostart.hpp"

namespace corvane::startup {
namespace {

constexpr char kUnavailable[] = "Native startup settings are unavailable.";
constexpr char kMarkFailed[] = "Could not save startup settings; start at login was not changed.";
constexpr char kNotApplied[] = "The OS did not apply the start-at-login setting.";

class StoreMarker final : public Marker {
 public:
  explicit StoreMarker(std::shared_ptr<local_store::LocalStore> store) : store_(std::move(store)) {}
  std::expected<void, std::string> mark_initialized() override {
    // The store's own error is replaced by a fixed message that also tells the user the login item
    // was left alone.
    if (!store_->set_flag(kInitializedKey, true)) return std::unexpected(std::string(kMarkFailed));
    return {};
  }

 private:
  std::shared_ptr<local_store::LocalStore> store_;
};

class AutostartRegistration final : public Registration {
 public:
  explicit AutostartRegistration(desktop::autostart::Registration entry)
      : entry_(std::move(entry)) {}
  std::expected<void, std::string> set(bool enabled) override { return entry_.set(enabled); }
  std::expected<bool, std::string> enabled() override { return entry_.enabled(); }

 private:
  desktop::autostart::Registration entry_;
};

// Runs `work` under the state lock as one telemetry observation.
template <class F>
auto locked(common::PoisonableMutex<Controller::State>& state, F&& work)
    -> decltype(work(std::declval<Controller::State&>())) {
  // The lock is held until `work` returns, so checking the flag and changing the login item form
  // one step for other callers. `work` must return a std::expected with a string error, because a
  // failed lock is reported through the same type.
  auto guard = state.lock();
  if (!guard) return std::unexpected(std::string(kUnavailable));
  return operations::measure(operations::Operation::StartupPreference,
                             [&] { return work(**guard); });
}

// Sets the in-memory flag only after the store accepted it, so a failed save is tried again on the
// next call.
std::expected<void, std::string> mark(Controller::State& state) {
  if (state.initialized) return {};
  auto marked = state.marker->mark_initialized();
  if (!marked) return marked;
  state.initialized = true;
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Registration>, std::string> platform_registration() {
  auto entry = desktop::autostart::Registration::for_this_process();
  if (!entry) return std::unexpected(entry.error());
  return std::make_unique<AutostartRegistration>(std::move(*entry));
}

std::expected<std::shared_ptr<Controller>, std::string> Controller::create(
    std::shared_ptr<local_store::LocalStore> store) {
  auto registration = platform_registration();
  if (!registration) return std::unexpected(registration.error());
  return create(std::move(store), std::move(*registration));
}

std::shared_ptr<Controller> Controller::create(std::shared_ptr<local_store::LocalStore> store,
                                               std::unique_ptr<Registration> registration) {
  State state;
  const auto flag = store->flag(kInitializedKey);
  if (!flag) {
    state.read_error = flag.error();
  } else {
    // A flag that was never stored counts as false, which means a first run.
    state.initialized = flag->value_or(false);
  }
  state.marker = std::make_unique<StoreMarker>(std::move(store));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Controller>(new Controller(std::move(registration), std::move(state)));
}

std::expected<void, std::string> Controller::initialize_default(bool installed) {
  return locked(state_, [&](State& state) -> std::expected<void, std::string> {
    if (state.read_error) return std::unexpected(*state.read_error);
    if (state.initialized) return {};
    // Marking comes first: if switching the item on fails afterwards, the default is not tried
    // again at the next start, where it could override a choice made since. A run with `installed`
    // false also uses up the first run.
    auto marked = mark(state);
    if (!marked) return marked;
    if (!installed) return {};
    const auto on = registration_->enabled();
    if (!on) return std::unexpected(on.error());
    if (*on) return {};
    return registration_->set(true);
  });
}

// Does not mark, so reading the preference early leaves the first-run default still to be applied.
std::expected<Preferences, std::string> Controller::preferences() {
  return locked(state_, [&](State& state) -> std::expected<Preferences, std::string> {
    if (state.read_error) return std::unexpected(*state.read_error);
    const auto on = registration_->enabled();
    if (!on) return std::unexpected(on.error());
    return Preferences{*on};
  });
}

std::expected<Preferences, std::string> Controller::set_open_at_login(bool enabled) {
  return locked(state_, [&](State& state) -> std::expected<Preferences, std::string> {
    if (state.read_error) return std::unexpected(*state.read_error);
    // An explicit choice also counts as initialization, so the first-run default cannot later
    // reverse it.
    auto marked = mark(state);
    if (!marked) return std::unexpected(marked.error());
    auto changed = registration_->set(enabled);
    if (!changed) return std::unexpected(changed.error());
    const auto on = registration_->enabled();
    if (!on) return std::unexpected(on.error());
    // A successful `set` is not taken as proof: if true was requested and the item still reads
    // false, the caller gets an error.
    if (*on != enabled) return std::unexpected(std::string(kNotApplied));
    return Preferences{*on};
  });
}

}  // namespace corvane::startup
