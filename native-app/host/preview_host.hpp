// The app host: the one model::Host of the process. It owns the shared AppModel behind one lock,
// the two fitness devices with the account epoch that owns each, and one worker task that runs
// every slow request one at a time and writes the results back into the model.
//
//   auto [host, changed] = host::PreviewHost::create(services, runtime, /*online=*/true,
//                                                    startup_controller);   // never fails
//   window.set_host(host);                     // windows dispatch HostActions to it
//   host->set_window_visible(true);            // on show; false on hide; window_closed() on close
//   for (;;) {                                 // the shell's host-change loop
//     auto message = co_await changed.recv();  // one message per burst of model changes
//     if (!message) break;                     // the host and its worker are gone
//     view.replace_model(host->snapshot());    // localised copy with device state
//   }
//   host->prepare_for_sleep();                 // before the system sleeps
//   host->resume_from_sleep();                 // after the system woke
//   host->set_update_status(event);            // every updater event
//   host->start_wow_step_bridge(dir);          // when CORVANE_WOW_STEP_BRIDGE_DIR is set
//   host->shutdown();                          // while quitting; returns at once
//
// Everything public is called on the UI thread, except that snapshot and the read-only flags may be
// read from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/commands.hpp"
#include "native-ui/model/host.hpp"
#include "native-ui/model/model.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane {
namespace services {
class NativeServices;
}
namespace startup {
class Controller;
}
namespace updates {
struct UpdateEvent;
}
namespace ble {
class Central;
}
namespace common {
class Clock;
}
namespace heart_rate {
class HeartRate;
}
namespace walking_pad {
class WalkingPad;
}
namespace artwork {
class ArtworkClient;
}
}  // namespace corvane

namespace corvane::host {

struct Core;
class LaneSender;

class PreviewHost final : public model::Host {
 public:
  struct Options {
    // The machine's Bluetooth; BlueZ on the system bus when null.
    std::shared_ptr<ble::Central> bluetooth;
    // Wall and monotonic time; the runtime's clock when null.
    std::shared_ptr<const common::Clock> clock;
    // The artwork client; when null an online host builds its own.
    std::shared_ptr<artwork::ArtworkClient> artwork;
    // The backend requests of the start (the connection check, the stage's standings and
    // workouts) wait for start_settled(), or kStartSettleLimit after the host was built,
    // whichever comes first: the first request loads the HTTP and TLS libraries, which the
    // window's first frame does not need. The first run's login item (the desktop's autostart
    // entry) waits for start_settled() alone: the shell calls it once the start runs, and a
    // start refused before that registers none.
    bool backend_after_first_frame = false;
  };

  // How long the start's backend requests wait for start_settled() at the most.
  static constexpr std::chrono::seconds kStartSettleLimit{5};

  // Builds the host, starts its worker and watchers and queues the start-up command.
  static std::pair<std::shared_ptr<PreviewHost>, runtime::Receiver<ModelChanged>> create(
      services::NativeServices services, runtime::Runtime& runtime, bool online,
      std::shared_ptr<startup::Controller> startup, Options options);
  static std::pair<std::shared_ptr<PreviewHost>, runtime::Receiver<ModelChanged>> create(
      services::NativeServices services, runtime::Runtime& runtime, bool online,
      std::shared_ptr<startup::Controller> startup);

  PreviewHost(const PreviewHost&) = delete;
  PreviewHost& operator=(const PreviewHost&) = delete;
  // Runs the shut-down steps unless shutdown() already did.
  ~PreviewHost() override;

  void dispatch(model::HostAction action) override;
  // Queues on the main lane without waiting; a full or closed lane shows why in the notice.
  bool enqueue(Command command);
  // Once: devices told to stop, the services watcher stopped, the worker's Shutdown queued.
  void shutdown();
  // A localised copy of the model with the owning account's device state.
  model::AppModel snapshot();

  // Window visibility from the shell: the worker's refreshes and artwork loads run only while a
  // window is visible.
  void set_window_visible(bool visible);
  void window_closed();
  // The start runs (its tray is there) and its window has painted its first frame, or it shows
  // none: the work held for it (see Options) goes now. Any thread; only the first call counts.
  void start_settled();
  void stop_ticker();
  // The system sleep hook: both devices suspended, then the services.
  void prepare_for_sleep();
  // The system wake hook: each device comes back only for the account that started it.
  void resume_from_sleep();
  void set_update_status(const updates::UpdateEvent& event);
  void start_wow_step_bridge(std::filesystem::path addon_dir);

  // Host-side model write (the model-write rule, no generation test).
  void mutate(const std::function<void(model::AppModel&)>& edit);
  // Clears the account's private data, shows the account busy with `notice` and makes every
  // write-back begun before void.
  void invalidate_private_projection(std::string_view notice);

  // Read by the updater: a stop or resume of tracking is in flight; an account request is.
  bool tracking_control_in_flight() const;
  bool account_request_pending() const;
  std::uint64_t generation() const;

  heart_rate::HeartRate& heart_rate() const { return *heart_rate_; }
  walking_pad::WalkingPad& walking_pad() const { return *walking_pad_; }

 private:
  PreviewHost() = default;

  void device_action(const model::HostAction& action);
  void release_devices();
  void dispatch_tracking_control(model::HostAction action);
  void dispatch_correction(model::HostAction action);
  void dispatch_feedback(model::HostAction action);
  void dispatch_sign_in(model::HostAction action);
  void dispatch_account_update(model::HostAction action);
  void dispatch_interruption(bool sign_out);
  void release_mark(std::uint64_t generation);

  std::shared_ptr<Core> core_;
  std::shared_ptr<heart_rate::HeartRate> heart_rate_;
  std::shared_ptr<DeviceOwner> heart_rate_owner_;
  std::shared_ptr<walking_pad::WalkingPad> walking_pad_;
  std::shared_ptr<DeviceOwner> walking_pad_owner_;
  std::unique_ptr<LaneSender> commands_;
  std::unique_ptr<LaneSender> control_;
  std::unique_ptr<runtime::WatchSender<bool>> visibility_;
  std::unique_ptr<runtime::WatchSender<bool>> settled_;
  std::atomic<bool> settled_said_{false};
  common::PoisonableMutex<std::optional<runtime::TaskHandle>> ticker_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace corvane::host
