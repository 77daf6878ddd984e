// What the host and its worker share: the model behind its lock with the one write rule, the
// counters every write-back is checked against, and the lane senders that wake the worker.
// Only the host's own sources include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "native-app/host/commands.hpp"
#include "native-core/services/native_services.hpp"
#include "native-ui/model/model.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::host {

inline constexpr std::size_t kMainLaneCapacity = 24;
inline constexpr std::size_t kControlLaneCapacity = 2;

inline constexpr char kHostBusy[] =
    "The native host is busy. Wait for the current operation, then retry.";
inline constexpr char kHostStopped[] = "The native host has stopped.";
inline constexpr char kUiStateUnavailable[] = "Native UI state is unavailable.";

// Images the artwork client keeps.
inline constexpr std::size_t kArtworkCacheItems = 128;

// The slot of the running artwork-loading task.
using ArtworkSlot = common::PoisonableMutex<std::optional<runtime::TaskHandle>>;

// Aborts the running artwork-loading task, if any.
void abort_artwork(ArtworkSlot& slot);
// Stores whether a window is visible; turning false aborts the running artwork-loading task.
void set_artwork_visibility(ArtworkSlot& slot, std::atomic<bool>& visible_flag, bool visible);

// A sender on one of the worker's lanes. Every accepted command, and the last sender of a lane
// going away, rings the worker's bell, so the worker sleeps on one wait for both lanes.
class LaneSender {
 public:
  LaneSender(runtime::Sender<Command> tx, std::shared_ptr<runtime::Notify> bell)
      : tx_(std::move(tx)), bell_(std::move(bell)) {}
  LaneSender(const LaneSender&) = default;
  LaneSender(LaneSender&& other) noexcept = default;
  LaneSender& operator=(const LaneSender&) = delete;
  ~LaneSender() {
    if (!bell_) return;
    tx_.reset();
    bell_->notify_one();
  }

  // Never waits.
  runtime::SendResult try_send(Command command) const {
    const auto result = tx_->try_send(std::move(command));
    if (result == runtime::SendResult::sent) bell_->notify_one();
    return result;
  }
  // Waits for room; false when the lane is closed. The task owns what it needs.
  runtime::Task<bool> send(Command command) const {
    return send_on(*tx_, bell_, std::move(command));
  }

 private:
  static runtime::Task<bool> send_on(runtime::Sender<Command> tx,
                                     std::shared_ptr<runtime::Notify> bell, Command command) {
    const bool sent = co_await tx.send(std::move(command));
    if (sent) bell->notify_one();
    co_return sent;
  }

  std::optional<runtime::Sender<Command>> tx_;
  std::shared_ptr<runtime::Notify> bell_;
};

struct Core {
  Core(runtime::Runtime& rt, services::NativeServices hub, std::shared_ptr<const common::Clock> c,
       runtime::Sender<ModelChanged> changed_tx, model::AppModel first, bool is_online)
      : runtime(&rt),
        services(std::move(hub)),
        clock(std::move(c)),
        model(std::move(first)),
        changed(std::move(changed_tx)),
        online(is_online) {}

  runtime::Runtime* runtime;
  services::NativeServices services;
  std::shared_ptr<const common::Clock> clock;
  common::PoisonableMutex<model::AppModel> model;
  runtime::Sender<ModelChanged> changed;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> pending_interruption{0};
  std::atomic<bool> tracking_control_busy{false};
  std::atomic<bool> window_visible{false};
  ArtworkSlot artwork_task;
  const bool online;

  // One wake-up of the UI; a full channel already holds one.
  void wake() const { changed.try_send(ModelChanged{}); }

  // The model-write rule: skipped when the lock is unusable (false) or, with a generation, when
  // that generation is no longer current; otherwise the edit runs and the UI is woken only when
  // the model changed. True when the edit ran.
  template <class Edit>
  bool write_if(std::optional<std::uint64_t> expected, Edit&& edit) {
    auto guard = model.lock();
    if (!guard) return false;
    if (expected && generation.load() != *expected) return false;
    model::AppModel& current = **guard;
    const model::AppModel before = current;
    edit(current);
    if (!(before == current)) wake();
    return true;
  }
  template <class Edit>
  bool write(Edit&& edit) {
    return write_if(std::nullopt, std::forward<Edit>(edit));
  }
};

// The worker task: takes a control command before a main one, handles each to completion, and
// ends on Shutdown or when a lane is closed.
runtime::Task<void> run_worker(std::shared_ptr<class Worker> worker);

}  // namespace corvane::host
