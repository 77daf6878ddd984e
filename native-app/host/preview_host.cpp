/*
 * Connects the windows to the background worker, the services and the two Bluetooth devices. The
 * factory builds the shared core, the devices, two command lanes and the tasks that serve them,
 * then queues the start-up command. Window calls either become commands on a lane or act directly
 * on a device, while snapshot returns a localised copy of the shared model with current device
 * readings merged in. Each device has an owner slot holding the account epoch that last used it;
 * readings are merged only while that epoch is still current. Shut-down stops the devices and the
 * ticker before the worker is told to finish.
 */
#include "native-app/host/preview_host.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "native-app/host/core.hpp"
#include "native-app/host/localization.hpp"
#include "native-app/host/projections.hpp"
#include "native-app/host/watchers.hpp"
#include "native-app/host/worker.hpp"
#include "native-app/updates/status.hpp"
#include "native-core/backend/artwork.hpp"
#include "native-core/devices/heart_rate/heart_rate.hpp"
#include "native-core/devices/walking_pad/walking_pad.hpp"
#include "native-core/services/native_services.hpp"
#include "platform/ble/bluez.hpp"
#include "platform/runtime/common_clock.hpp"

namespace corvane::host {
namespace {

// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// phase is added. A value outside the enumeration ends up as Failed.
model::DevicePhase project_phase(devices::DevicePhase phase) {
  using P = devices::DevicePhase;
  using M = model::DevicePhase;
  switch (phase) {
    case P::Idle:
      return M::Idle;
    case P::Scanning:
      return M::Scanning;
    case P::Connecting:
      return M::Connecting;
    case P::Waiting:
      return M::Waiting;
    case P::Live:
      return M::Live;
    case P::Stale:
      return M::Stale;
    case P::Reconnecting:
      return M::Reconnecting;
    case P::Disconnected:
      return M::Disconnected;
    case P::Failed:
      return M::Failed;
  }
  return M::Failed;
}

// No message stays no message, and an unknown code is also shown as none, so a new service message
// needs a case here before windows can display it.
std::optional<model::HeartRateMessage> project_message(std::optional<heart_rate::Message> message) {
  using M = model::HeartRateMessage;
  if (!message) return std::nullopt;
  switch (*message) {
    case heart_rate::kInvalid:
      return M::Invalid;
    case heart_rate::kContact:
      return M::Contact;
    case heart_rate::kChooseAvailable:
      return M::ChooseAvailable;
    case heart_rate::kReconnecting:
      return M::Reconnecting;
    case heart_rate::kNoSensors:
      return M::NoSensors;
    case heart_rate::kBluetoothOff:
      return M::BluetoothOff;
    case heart_rate::kPackagedBuild:
      return M::PackagedBuild;
    case heart_rate::kUnavailable:
      return M::Unavailable;
    case heart_rate::kNoAdapter:
      return M::NoAdapter;
    case heart_rate::kScanFailed:
      return M::ScanFailed;
    case heart_rate::kConnectFailed:
      return M::ConnectFailed;
    case heart_rate::kNotStandard:
      return M::NotStandard;
    case heart_rate::kSubscribeFailed:
      return M::SubscribeFailed;
    case heart_rate::kDisconnected:
      return M::Disconnected;
    case heart_rate::kStateUnavailable:
      return M::StateUnavailable;
    case heart_rate::kUnsupported:
      return M::Unsupported;
  }
  return std::nullopt;  // a code no message has
}

std::optional<model::WalkingPadMessage> project_message(
    std::optional<walking_pad::Message> message) {
  using M = model::WalkingPadMessage;
  if (!message) return std::nullopt;
  switch (*message) {
    case walking_pad::kInvalid:
      return M::Invalid;
    case walking_pad::kChooseAvailable:
      return M::ChooseAvailable;
    case walking_pad::kReconnecting:
      return M::Reconnecting;
    case walking_pad::kNoDevices:
      return M::NoDevices;
    case walking_pad::kBluetoothOff:
      return M::BluetoothOff;
    case walking_pad::kPackagedBuild:
      return M::PackagedBuild;
    case walking_pad::kUnavailable:
      return M::Unavailable;
    case walking_pad::kNoAdapter:
      return M::NoAdapter;
    case walking_pad::kScanFailed:
      return M::ScanFailed;
    case walking_pad::kConnectFailed:
      return M::ConnectFailed;
    case walking_pad::kIncompatible:
      return M::Incompatible;
    case walking_pad::kSubscribeFailed:
      return M::SubscribeFailed;
    case walking_pad::kRequestFailed:
      return M::RequestFailed;
    case walking_pad::kDisconnected:
      return M::Disconnected;
    case walking_pad::kStateUnavailable:
      return M::StateUnavailable;
    case walking_pad::kUnsupported:
      return M::Unsupported;
  }
  return std::nullopt;
}

// Device must be brace-initialisable from an id and a name in that order. The order of the sighted
// devices is kept.
template <class Device>
std::vector<Device> project_devices(const std::vector<devices::Device>& sighted) {
  std::vector<Device> out;
  out.reserve(sighted.size());
  for (const auto& d : sighted) out.push_back(Device{d.id, d.name});
  return out;
}

template <class Device>
std::optional<Device> project_selected(const std::optional<devices::Device>& selected) {
  if (!selected) return std::nullopt;
  return Device{selected->id, selected->name};
}

// Waits for room on a lane that try_send found full. Both parameters are taken by value so that
// they live in the coroutine while it is suspended; the caller has returned by then, and
// references to its locals would dangle.
runtime::Task<void> deliver(LaneSender lane, Command command) {
  const bool sent = co_await lane.send(std::move(command));
  (void)sent;  // a closed lane means the worker is gone already
}

}  // namespace

model::HeartRateModel project_heart_rate(const heart_rate::Snapshot& s) {
  model::HeartRateModel m;
  m.devices = project_devices<model::HeartRateDevice>(s.devices);
  // The selected device is copied whatever the phase, so a filled connected field does not by
  // itself mean that readings arrive; phase has to be read as well.
  m.connected = project_selected<model::HeartRateDevice>(s.selected);
  m.message = project_message(s.message);
  m.bpm = s.bpm;
  m.phase = project_phase(s.phase);
  return m;
}

model::WalkingPadModel project_walking_pad(const walking_pad::Snapshot& s) {
  model::WalkingPadModel m;
  m.steps = s.steps;
  m.devices = project_devices<model::WalkingPadDevice>(s.devices);
  m.connected = project_selected<model::WalkingPadDevice>(s.selected);
  m.message = project_message(s.message);
  m.phase = project_phase(s.phase);
  return m;
}

// ---- construction and shut-down -----------------------------------------------------------

std::pair<std::shared_ptr<PreviewHost>, runtime::Receiver<ModelChanged>> PreviewHost::create(
    services::NativeServices services, runtime::Runtime& runtime, bool online,
    std::shared_ptr<startup::Controller> startup) {
  return create(std::move(services), runtime, online, std::move(startup), Options{});
}

std::pair<std::shared_ptr<PreviewHost>, runtime::Receiver<ModelChanged>> PreviewHost::create(
    services::NativeServices services, runtime::Runtime& runtime, bool online,
    std::shared_ptr<startup::Controller> startup, Options options) {
  // Commands travel on two bounded lanes with separate capacities, so a full main lane does not
  // keep Shutdown from entering the control lane. Both senders share one bell, which the worker
  // also receives.
  auto [main_tx, main_rx] = runtime::channel<Command>(kMainLaneCapacity);
  auto [control_tx, control_rx] = runtime::channel<Command>(kControlLaneCapacity);
  auto bell = std::make_shared<runtime::Notify>();
  // With a capacity of one, at most one unread change can wait. It is only a signal; the reader
  // gets the state itself from snapshot.
  auto [changed_tx, changed_rx] = runtime::channel<ModelChanged>(1);
  auto clock = options.clock ? options.clock : runtime::common_clock(runtime);

  std::shared_ptr<PreviewHost> host(new PreviewHost());
  host->core_ = std::make_shared<Core>(runtime, services, clock, std::move(changed_tx),
                                       initial_model(online), online);
  auto core = host->core_;

  // Both devices share one Bluetooth central and one clock, and either can be supplied through the
  // options in place of the system's.
  std::shared_ptr<ble::Central> central = options.bluetooth;
  if (!central) central = ble::system_central(runtime);
  host->heart_rate_ = std::make_shared<heart_rate::HeartRate>(runtime, central, clock);
  host->heart_rate_owner_ = std::make_shared<DeviceOwner>();
  // The watcher is given the device, its owner slot and the core, but not the host. The same goes
  // for the other tasks started here, so none of them is handed a reference that would delay the
  // host's destructor.
  runtime.spawn(watch_heart_rate(host->heart_rate_, host->heart_rate_owner_, core));
  host->walking_pad_ = std::make_shared<walking_pad::WalkingPad>(runtime, central, clock);
  host->walking_pad_owner_ = std::make_shared<DeviceOwner>();
  runtime.spawn(watch_walking_pad(host->walking_pad_, host->walking_pad_owner_, core));

  host->commands_ = std::make_unique<LaneSender>(main_tx, bell);
  host->control_ = std::make_unique<LaneSender>(control_tx, bell);
  // Visibility starts as false, so the ticker treats the window as hidden until
  // set_window_visible(true) is called.
  auto [visibility_tx, visibility_rx] = runtime::watch<bool>(false);
  host->visibility_ = std::make_unique<runtime::WatchSender<bool>>(std::move(visibility_tx));

  // The worker publishes on this watch and the ticker reads it, the reverse of the visibility
  // watch, which the host writes.
  auto [active_tx, active_rx] = runtime::watch<bool>(false);
  auto worker =
      std::make_shared<Worker>(core, std::move(main_rx), std::move(control_rx), bell,
                               LaneSender(main_tx, bell), std::move(startup), std::move(active_tx));
  // An offline host leaves the worker without an artwork client from here.
  if (online) {
    worker->artwork_client =
        options.artwork ? options.artwork : artwork::ArtworkClient::create(kArtworkCacheItems);
  }
  // The worker gets a hold with two ends: the settled signal from start_settled, or a deadline
  // kStartSettleLimit from now should that signal not come. Without this option settled_ stays
  // null and start_settled does nothing. The hold must be set before the worker is spawned.
  if (options.backend_after_first_frame) {
    auto [settled_tx, settled_rx] = runtime::watch<bool>(false);
    host->settled_ = std::make_unique<runtime::WatchSender<bool>>(std::move(settled_tx));
    worker->start_hold.emplace(
        runtime::Hold{std::move(settled_rx), runtime.now() + kStartSettleLimit});
  }
  runtime.spawn(run_worker(worker));
  // Gives up the local reference, leaving the worker to the task just started.
  worker.reset();

  auto ticker = runtime.spawn(services_watcher(std::move(visibility_rx), std::move(active_rx),
                                               services.subscribe_changes(), *host->commands_,
                                               *host->control_));
  // The handle is kept so that stop_ticker can abort the task.
  if (auto slot = host->ticker_.lock()) **slot = ticker;

  spawn_restoration_observer(core, *host->control_);
  // Queued last, when the worker, the watchers and the ticker have all been set up.
  host->commands_->try_send(Command::Startup{});
  return {host, std::move(changed_rx)};
}

PreviewHost::~PreviewHost() {
  shutdown();
}

// The exchange lets only the first call through, so an explicit shutdown followed by the
// destructor runs the steps once. Devices and ticker stop first, then the worker is told over the
// control lane. A full lane hands the command to a task that waits for room; a closed one needs
// nothing, as its receiver is gone.
void PreviewHost::shutdown() {
  if (shutting_down_.exchange(true)) return;
  heart_rate_->shutdown();
  walking_pad_->shutdown();
  stop_ticker();
  if (control_->try_send(Command::Shutdown{}) == runtime::SendResult::full) {
    core_->runtime->spawn(deliver(*control_, Command::Shutdown{}));
  }
}

// Uses the main lane and does not wait. On failure the command is lost, the notice tells the user
// whether the host is busy or stopped, and false lets the caller react.
bool PreviewHost::enqueue(Command command) {
  const runtime::SendResult result = commands_->try_send(std::move(command));
  if (result == runtime::SendResult::sent) return true;
  const char* text = result == runtime::SendResult::full ? kHostBusy : kHostStopped;
  core_->write([&](model::AppModel& m) { m.notice = text; });
  return false;
}

void PreviewHost::mutate(const std::function<void(model::AppModel&)>& edit) {
  core_->write(edit);
}

void PreviewHost::invalidate_private_projection(std::string_view notice) {
  auto guard = core_->model.lock();
  if (!guard) return;
  // The host:: prefix is needed because this method's own name hides the free function. The model
  // lock is held throughout the edit and the wake, and the wake is sent only if the function
  // returns true.
  if (host::invalidate_private_projection(**guard, core_->generation, notice,
                                          core_->clock->wall_ms())) {
    core_->wake();
  }
}

bool PreviewHost::tracking_control_in_flight() const {
  // Reads an atomic without taking the model lock, so the answer may already be outdated when the
  // caller uses it.
  return core_->tracking_control_busy.load(std::memory_order_acquire);
}

bool PreviewHost::account_request_pending() const {
  return core_->pending_interruption.load(std::memory_order_acquire) != 0;
}

std::uint64_t PreviewHost::generation() const {
  return core_->generation.load();
}

// ---- snapshot ------------------------------------------------------------------------------

namespace {

// A device is shown only if its owner epoch equals the current one: owner 4 with epoch 5 gives
// false, as do an empty slot, a failed epoch read and a lock that cannot be taken.
bool shown_to(DeviceOwner& owner, const std::expected<std::uint64_t, std::string>& epoch) {
  if (!epoch) return false;
  auto guard = owner.lock();
  return guard && **guard == *epoch;
}

}  // namespace

model::AppModel PreviewHost::snapshot() {
  // The model lock is held to the end of the function and the owner locks are taken inside it.
  // Code that holds an owner lock must therefore not go on to take the model lock, or the two
  // could deadlock.
  auto guard = core_->model.lock();
  if (!guard) {
    model::AppModel fresh = initial_model(core_->online);
    fresh.sessions = model::LoadState<std::vector<model::GameSession>>::failed(kUiStateUnavailable);
    fresh.notice = kUiStateUnavailable;
    return fresh;
  }
  // Work continues on a copy, so the shared model keeps its English texts, which later
  // translations have to recognise.
  model::AppModel copy = **guard;
  const auto first = core_->services.account_epoch();
  if (shown_to(*heart_rate_owner_, first))
    copy.heart_rate = project_heart_rate(heart_rate_->snapshot());
  if (shown_to(*walking_pad_owner_, first)) {
    copy.walking_pad = project_walking_pad(walking_pad_->snapshot());
  }
  // The epoch is read again because the account can change while device readings are copied. If
  // the first read gave 4 and this one gives 5, the readings belong to the previous account and
  // are blanked below. Two failed reads count as the same.
  const auto second = core_->services.account_epoch();
  const bool same = first.has_value() == second.has_value() && (!first || *first == *second);
  if (!same) {
    copy.heart_rate = {};
    copy.walking_pad = {};
  }
  localization::localize_snapshot(copy);
  return copy;
}

// ---- visibility, sleep and wake, update status ---------------------------------------------

void abort_artwork(ArtworkSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return;
  // The exchange empties the slot before the abort, so a later call finds nothing left to cancel.
  std::optional<runtime::TaskHandle> task = std::exchange(**guard, std::nullopt);
  if (task) task->abort();
}

void set_artwork_visibility(ArtworkSlot& slot, std::atomic<bool>& visible_flag, bool visible) {
  auto guard = slot.lock();
  if (!guard) return;
  // The flag is stored under the slot's lock, together with the removal of the task. Showing the
  // window leaves a running task alone, and hiding it cancels the task. If the lock cannot be
  // taken, neither changes.
  visible_flag.store(visible);
  if (visible) return;
  std::optional<runtime::TaskHandle> task = std::exchange(**guard, std::nullopt);
  if (task) task->abort();
}

void PreviewHost::set_window_visible(bool visible) {
  // Artwork is handled first, and then the ticker learns of the new visibility through the watch.
  set_artwork_visibility(core_->artwork_task, core_->window_visible, visible);
  visibility_->send(visible);
}

void PreviewHost::start_settled() {
  // Does nothing when no hold was requested at creation, and reports only once however often it is
  // called.
  if (!settled_ || settled_said_.exchange(true)) return;
  settled_->send(true);
  // For the start-up's login item, when the hold's limit came before this.
  if (commands_->try_send(Command::StartSettled{}) == runtime::SendResult::full) {
    core_->runtime->spawn(deliver(*commands_, Command::StartSettled{}));
  }
}

void PreviewHost::window_closed() {
  set_window_visible(false);
  // Takes the slot's lock a second time, which also cancels a task placed there after the call
  // above released it.
  abort_artwork(core_->artwork_task);
}

void PreviewHost::stop_ticker() {
  // Marks the window hidden and cancels artwork without sending on the visibility watch, since the
  // ticker that reads it is aborted next.
  set_artwork_visibility(core_->artwork_task, core_->window_visible, false);
  auto guard = ticker_.lock();
  if (!guard) return;
  std::optional<runtime::TaskHandle> task = std::exchange(**guard, std::nullopt);
  if (task) task->abort();
}

namespace {

// After a wake the device comes back only for the account that started it.
template <class Handle>
void resume_device(Handle& device, DeviceOwner& owner, const services::NativeServices& services) {
  {
    auto guard = owner.lock();
    if (!guard || !**guard) {
      device.disconnect();
    } else {
      // With owner 4 before sleep and epoch 5 after it, or with no readable epoch, the slot is
      // cleared and the device disconnected under the owner lock, before it can resume.
      const auto epoch = services.account_epoch();
      if (!epoch || *epoch != ***guard) {
        **guard = std::nullopt;
        device.disconnect();
      }
    }
  }
  // Runs in every case, even after a disconnect, because prepare_for_sleep suspended the device
  // regardless of its owner.
  device.resume();
}

}  // namespace

void PreviewHost::prepare_for_sleep() {
  heart_rate_->suspend();
  walking_pad_->suspend();
  core_->services.prepare_for_sleep();
  core_->wake();
}

void PreviewHost::resume_from_sleep() {
  // Services resume before the devices, whose owner checks then ask them for the account epoch.
  // The Resume command is queued only for a visible window.
  core_->services.resume_from_sleep();
  resume_device(*heart_rate_, *heart_rate_owner_, core_->services);
  resume_device(*walking_pad_, *walking_pad_owner_, core_->services);
  if (core_->window_visible.load()) enqueue(Command::Resume{});
  core_->wake();
}

void PreviewHost::set_update_status(const updates::UpdateEvent& event) {
  using Kind = updates::Status::Kind;
  const bool downloading = event.status.kind == Kind::Downloading;
  std::optional<std::string> message;
  // A download shows progress and does not touch the notice. Any other status clears the progress,
  // and replaces the notice only when announce is exactly 1.
  if (!downloading && event.announce == 1) message = event.status.message();
  core_->write([&](model::AppModel& m) {
    if (downloading) {
      m.update_download = std::pair(event.status.text, event.status.percent);
    } else {
      m.update_download.reset();
    }
    if (message) m.notice = *message;
  });
}

void PreviewHost::start_wow_step_bridge(std::filesystem::path addon_dir) {
  core_->runtime->spawn(run_step_bridge(std::move(addon_dir), walking_pad_, walking_pad_owner_,
                                        core_->services, core_->clock));
}

// ---- device control -----------------------------------------------------------------------

namespace {

enum class DeviceOp { Scan, Connect, Disconnect };

template <class Handle>
void control_device(Handle& device, DeviceOwner& owner, const Core& core, DeviceOp op,
                    std::string device_id) {
  // The owner lock is held from the epoch read through the device call, so no other holder of this
  // lock can change the owner in between. If it cannot be taken, the device is left as it is.
  auto guard = owner.lock();
  if (!guard) {
    core.wake();
    return;
  }
  const auto epoch = core.services.account_epoch();
  if (!epoch) {
    **guard = std::nullopt;
    // Without a readable epoch nobody can own the device, so it is released and the requested
    // operation is dropped.
    device.disconnect();
    core.wake();
    return;
  }
  // A change of account disconnects before the new epoch is stored: owner 4 and epoch 5 means the
  // old connection ends first. An empty slot also differs, so a first use disconnects too.
  if (**guard != *epoch) device.disconnect();
  **guard = *epoch;
  switch (op) {
    case DeviceOp::Scan:
      device.scan();
      break;
    case DeviceOp::Connect:
      device.connect(std::move(device_id));
      break;
    case DeviceOp::Disconnect:
      device.disconnect();
      break;
  }
  // Unlocks early so that whoever reacts to the wake need not wait for this lock. The slot must
  // not be touched through guard after this point.
  guard->unique_lock().unlock();
  core.wake();
}

}  // namespace

// Scan and disconnect pass an empty id, which control_device reads only for a connect. Actions
// that are not about a device match no branch and are ignored.
void PreviewHost::device_action(const model::HostAction& action) {
  using A = model::HostAction;
  if (action.is<A::ScanHeartRate>()) {
    control_device(*heart_rate_, *heart_rate_owner_, *core_, DeviceOp::Scan, {});
  } else if (const auto* c = action.get<A::ConnectHeartRate>()) {
    control_device(*heart_rate_, *heart_rate_owner_, *core_, DeviceOp::Connect, c->device_id);
  } else if (action.is<A::DisconnectHeartRate>()) {
    control_device(*heart_rate_, *heart_rate_owner_, *core_, DeviceOp::Disconnect, {});
  } else if (action.is<A::ScanWalkingPad>()) {
    control_device(*walking_pad_, *walking_pad_owner_, *core_, DeviceOp::Scan, {});
  } else if (const auto* p = action.get<A::ConnectWalkingPad>()) {
    control_device(*walking_pad_, *walking_pad_owner_, *core_, DeviceOp::Connect, p->device_id);
  } else if (action.is<A::DisconnectWalkingPad>()) {
    control_device(*walking_pad_, *walking_pad_owner_, *core_, DeviceOp::Disconnect, {});
  }
}

void PreviewHost::release_devices() {
  // The slot is cleared before the disconnect, so snapshot stops merging this device's readings
  // straight away. The guard ends with the if statement, and the disconnect follows even when the
  // lock could not be taken.
  if (auto guard = heart_rate_owner_->lock()) **guard = std::nullopt;
  heart_rate_->disconnect();
  if (auto guard = walking_pad_owner_->lock()) **guard = std::nullopt;
  walking_pad_->disconnect();
}

}  // namespace corvane::host
