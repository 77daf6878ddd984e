#pragma once
// The shared core of the heart-rate and walking-pad handles: the request a handle passes to its
// driver task, the state both sides share, the handle's request, suspend and resume rules, and
// the handle itself.
//
// A device's State derives from StateBase and provides
//   void clear_reading();                      // the reading, its instants and any baseline
//   void reset_count();                        // what a new request starts again from
//   static constexpr std::uint8_t kChooseAvailable;   // message for an unknown connect id
//   static constexpr std::uint8_t kBluetoothOff;      // message for a switched-off adapter

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-core/devices/device_phase.hpp"
#include "native-core/devices/discovery.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::devices {

struct Request {
  enum Command : std::uint8_t { Disconnect, Scan, Connect, Suspend, Shutdown };
  Command command = Disconnect;
  std::string device_id;  // for Connect
  std::uint64_t generation = 0;
};

struct StateBase {
  std::vector<Device> devices;
  std::optional<Device> selected;
  DevicePhase phase = DevicePhase::Idle;
  std::uint8_t message = kNoMessage;
  std::optional<Device> resume_device;
  std::optional<common::MonoInstant> last_reading;
  std::uint64_t generation = 0;
  bool stopped = false;
  bool suspended = false;
};

// Ticks carry no data.
struct Tick {};

template <class State>
class SharedCore {
 public:
  explicit SharedCore(std::shared_ptr<const common::Clock> clock)
      : clock_(std::move(clock)), changed_(runtime::watch(Tick{}).first) {}

  // A receiver that has seen the current value: its first wait ends at the next tick.
  runtime::WatchReceiver<Tick> subscribe() const { return changed_.subscribe(); }
  const common::Clock& clock() const { return *clock_; }

  // Runs `edit` on the state and ticks, unless the state is poisoned or stopped, or `generation`
  // is no longer the current one. Returns whether it ran.
  template <class Edit>
  bool write(std::uint64_t generation, Edit&& edit) {
    auto guard = state_.lock();
    if (!guard) return false;
    State& state = **guard;
    if (state.stopped || state.generation != generation) return false;
    edit(state);
    tick();
    return true;
  }

  // The driver's phase report; clears the reading.
  void phase(std::uint64_t generation, DevicePhase phase, std::uint8_t message) {
    write(generation, [&](State& state) {
      state.phase = phase;
      state.message = message;
      state.clear_reading();
    });
  }

  template <class Edit>
  void update(std::uint64_t generation, Edit&& edit) {
    write(generation, std::forward<Edit>(edit));
  }
  void update(std::uint64_t generation) {
    write(generation, [](State&) {});
  }

  // For snapshots: the locked state, or an error when poisoned.
  auto lock() { return state_.lock(); }
  // Test hook: marks the state unusable, as an exception inside an edit would.
  void poison() { state_.poison(); }

  // The handle's side. `requests` is the sending side of the driver's request channel.
  void request(runtime::WatchSender<Request>& requests, Request::Command command,
               std::string device_id = {});
  void suspend(runtime::WatchSender<Request>& requests);
  void resume(runtime::WatchSender<Request>& requests);

 private:
  void tick() { changed_.send(Tick{}); }

  std::shared_ptr<const common::Clock> clock_;
  runtime::WatchSender<Tick> changed_;
  common::PoisonableMutex<State> state_;
};

template <class State>
void SharedCore<State>::request(runtime::WatchSender<Request>& requests, Request::Command command,
                                std::string device_id) {
  auto guard = state_.lock();
  if (!guard) return;
  State& state = **guard;
  if (state.stopped) return;

  auto send = [&](Request::Command sent, std::string id) {
    requests.send(Request{sent, std::move(id), state.generation});
    tick();
  };

  if (state.suspended) {
    // Asleep: whatever was asked, the device stays disconnected until the machine wakes.
    state.resume_device.reset();
    ++state.generation;
    state.clear_reading();
    state.reset_count();
    state.devices.clear();
    state.selected.reset();
    state.phase = DevicePhase::Disconnected;
    state.message = kNoMessage;
    if (command == Request::Shutdown) state.stopped = true;
    send(command == Request::Shutdown ? Request::Shutdown : Request::Disconnect, {});
    return;
  }

  const bool session = state.selected && in_session(state.phase);
  // A chosen device beside the switched-off message waits for Bluetooth to be reconnected: a
  // scan would drop it, as it would a session.
  const bool awaits_power = state.selected && state.message == State::kBluetoothOff;
  if (command == Request::Scan && (session || awaits_power)) return;

  std::optional<Device> chosen;
  if (command == Request::Connect) {
    for (const auto& device : state.devices) {
      if (device.id == device_id) chosen = device;
    }
    if (!chosen) {
      // A failure that left nothing listed (the adapter gone, Bluetooth unavailable, a failed
      // scan) says why nothing can be connected; a connect naming a device of an earlier list,
      // sent before the person saw the list go, leaves it saying so.
      if (state.phase == DevicePhase::Failed && state.devices.empty()) return;
      if (!session) state.phase = DevicePhase::Failed;
      state.message = State::kChooseAvailable;
      tick();
      return;
    }
  }

  state.clear_reading();
  state.reset_count();
  ++state.generation;
  state.message = kNoMessage;
  switch (command) {
    case Request::Disconnect:
    case Request::Suspend:
    case Request::Shutdown:
      state.devices.clear();
      state.selected.reset();
      state.phase = DevicePhase::Disconnected;
      if (command == Request::Shutdown) state.stopped = true;
      break;
    case Request::Scan:
      state.devices.clear();
      state.selected.reset();
      state.phase = DevicePhase::Scanning;
      break;
    case Request::Connect:
      state.selected = chosen;
      state.phase = DevicePhase::Connecting;
      break;
  }
  send(command, std::move(device_id));
}

template <class State>
void SharedCore<State>::suspend(runtime::WatchSender<Request>& requests) {
  auto guard = state_.lock();
  if (!guard) return;
  State& state = **guard;
  if (state.stopped || state.suspended) return;
  const bool session = state.selected && in_session(state.phase);
  state.resume_device = session ? state.selected : std::nullopt;
  state.suspended = true;
  ++state.generation;
  state.clear_reading();
  state.phase = DevicePhase::Disconnected;
  state.message = kNoMessage;
  if (!state.resume_device) state.selected.reset();
  requests.send(Request{Request::Suspend, {}, state.generation});
  tick();
}

template <class State>
void SharedCore<State>::resume(runtime::WatchSender<Request>& requests) {
  auto guard = state_.lock();
  if (!guard) return;
  State& state = **guard;
  if (state.stopped || !state.suspended) return;
  state.suspended = false;
  std::optional<Device> remembered = std::exchange(state.resume_device, std::nullopt);
  if (!remembered) return;
  bool listed = false;
  for (const auto& device : state.devices) listed |= device == *remembered;
  if (!listed) return;
  ++state.generation;
  state.clear_reading();
  state.selected = remembered;
  state.phase = DevicePhase::Connecting;
  state.message = kNoMessage;
  requests.send(Request{Request::Connect, remembered->id, state.generation});
  tick();
}

// What the strap's and the pad's handles do alike: scan, connect, disconnect, sleep and wake as
// requests for the driver task, and the change feed. Each device adds its own snapshot and
// starts its own driver task in its constructor.
template <class Shared>
class Handle {
 public:
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void scan() { shared_->request(requests_, Request::Scan); }
  void connect(std::string id) { shared_->request(requests_, Request::Connect, std::move(id)); }
  void disconnect() { shared_->request(requests_, Request::Disconnect); }
  void suspend() { shared_->suspend(requests_); }
  void resume() { shared_->resume(requests_); }
  void shutdown() { shared_->request(requests_, Request::Shutdown); }
  runtime::WatchReceiver<Tick> subscribe() const { return shared_->subscribe(); }

  // For tests.
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 protected:
  explicit Handle(std::shared_ptr<const common::Clock> clock)
      : shared_(std::make_shared<Shared>(std::move(clock))),
        requests_(runtime::watch(Request{}).first) {}
  ~Handle() { shutdown(); }  // the driver task ends

  std::shared_ptr<Shared> shared_;
  runtime::WatchSender<Request> requests_;
};

// Whole seconds from `from` to `to`, 0 when `to` is earlier.
inline std::uint64_t whole_seconds(common::MonoInstant from, common::MonoInstant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace corvane::devices
