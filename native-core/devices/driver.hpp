#pragma once
// The skeleton both fitness-device driver tasks share: the request loop, adapter creation, the
// scan and the attempt loop around a device's session. A device supplies its Traits:
//
//   struct Traits {
//     using Shared = heart_rate::Shared;
//     static constexpr std::string_view kIdPrefix = "hr-";
//     static constexpr Codes kCodes{...};
//     static std::vector<ble::Uuid> scan_filter();
//     static bool accept(const ble::PeripheralProperties&);      // a device worth listing
//     // One connected session; returns the failure code that ended it.
//     static runtime::Task<std::uint8_t> session(std::shared_ptr<Shared>,
//                                                std::shared_ptr<ble::Peripheral>, std::uint64_t g);
//   };
//
// Only the two drivers' sources include this header.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native-core/devices/device_phase.hpp"
#include "native-core/devices/discovery.hpp"
#include "native-core/devices/handle.hpp"
#include "platform/ble/central.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::devices::driver {

using namespace std::chrono_literals;

// Bounds of the platform calls.
inline constexpr runtime::Duration kAdapterLimit = 12s;
inline constexpr runtime::Duration kScanLimit = 15s;
inline constexpr runtime::Duration kScanWindow = 12s;
inline constexpr runtime::Duration kAdapterStateLimit = 3s;
inline constexpr runtime::Duration kStopScanLimit = 3s;
inline constexpr runtime::Duration kConnectLimit = 12s;
inline constexpr runtime::Duration kDiscoverLimit = 12s;
inline constexpr runtime::Duration kSubscribeLimit = 12s;
inline constexpr runtime::Duration kConnectionCheckLimit = 2s;
inline constexpr runtime::Duration kDisconnectLimit = 3s;
inline constexpr runtime::Duration kCheckPeriod = 1s;
// One connection and three reconnections per connect request.
inline constexpr int kAttempts = 4;

// The device's message codes for outcomes of the shared skeleton.
struct Codes {
  std::uint8_t adapter_timeout;
  std::uint8_t packaged_build;
  std::uint8_t unavailable;
  std::uint8_t no_adapter;
  std::uint8_t bluetooth_off;
  std::uint8_t scan_failed;
  std::uint8_t nothing_found;
  std::uint8_t choose_available;
  std::uint8_t reconnecting;
};

// Completes once the request channel holds a request of another generation, or closes.
inline runtime::Task<void> cancelled(runtime::WatchReceiver<Request> requests,
                                     std::uint64_t generation) {
  for (;;) {
    if (requests.borrow().generation != generation) co_return;
    const bool open = co_await requests.changed();
    if (!open) co_return;
  }
}

// Waits for `timeout` of a call that answers Result<T>; a time-out or an error is nullopt.
template <class T>
runtime::Task<std::optional<T>> bounded(runtime::Duration limit, runtime::Task<ble::Result<T>> call) {
  auto result = co_await runtime::timeout(limit, std::move(call));
  if (!result || !*result) co_return std::nullopt;
  co_return std::move(**result);
}
inline runtime::Task<bool> bounded_ok(runtime::Duration limit,
                                      runtime::Task<ble::Result<void>> call) {
  auto result = co_await runtime::timeout(limit, std::move(call));
  co_return result && *result;
}

template <class Traits>
class Driver {
  using Shared = typename Traits::Shared;
  using State = typename std::remove_cvref_t<decltype(**std::declval<Shared&>().lock())>;
  static constexpr Codes kCodes = Traits::kCodes;

  // What the task keeps between requests; shared with the steps it runs as separate tasks.
  struct Context {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ble::Central> central;
    runtime::WatchReceiver<Request> requests;
    std::shared_ptr<ble::Adapter> adapter;
    std::unordered_map<std::string, std::shared_ptr<ble::Peripheral>> peripherals;
    // The machine's Bluetooth changes since the current request began (null when they cannot
    // be followed): what brings an adapter back after it went.
    std::shared_ptr<ble::EventStream> changes;
  };
  using ContextPtr = std::shared_ptr<Context>;

 public:
  static runtime::Task<void> run(runtime::WatchReceiver<Request> requests,
                                 std::shared_ptr<Shared> shared,
                                 std::shared_ptr<ble::Central> central) {
    auto context = std::make_shared<Context>(Context{shared, central, requests, nullptr, {}});
    for (;;) {
      const Request request = requests.borrow_and_update();
      switch (request.command) {
        case Request::Disconnect:
          context->peripherals.clear();
          break;
        case Request::Scan:
          context->changes = co_await machine_changes(context);
          co_await scan_request(context, request.generation);
          break;
        case Request::Connect:
          context->changes = co_await machine_changes(context);
          co_await supervise(context, request.device_id, request.generation);
          break;
        case Request::Suspend:
          break;  // the adapter and peripherals stay for the resume
        case Request::Shutdown:
          co_return;
      }
      // While a scan's devices stay listed, or the card says what keeps Bluetooth from being
      // used, nothing else would notice the adapter change: follow it until the next request, so
      // that the list and the message are always as the adapter is.
      if ((request.command == Request::Scan || request.command == Request::Connect) &&
          (!context->peripherals.empty() || shows_adapter_message(context, request.generation))) {
        const auto watched = co_await runtime::unless(cancel_of(context, request.generation),
                                                      follow(context, request.generation, false));
        (void)watched;
      }
      context->changes.reset();
      const bool open = co_await requests.changed();
      if (!open) co_return;
    }
  }

 private:
  static runtime::Task<void> cancel_of(const ContextPtr& context, std::uint64_t generation) {
    return cancelled(context->requests, generation);
  }

  static runtime::Task<std::expected<std::shared_ptr<ble::Adapter>, std::uint8_t>> create_adapter(
      std::shared_ptr<ble::Central> central) {
    if (!central->usage_description_present()) co_return std::unexpected(kCodes.packaged_build);
    auto adapters = co_await central->adapters();
    if (!adapters) co_return std::unexpected(kCodes.unavailable);
    if (adapters->empty()) co_return std::unexpected(kCodes.no_adapter);
    co_return adapters->front();
  }

  static runtime::Task<void> scan_request(ContextPtr context, std::uint64_t generation) {
    Shared& shared = *context->shared;
    if (!context->adapter) {
      auto created = co_await runtime::unless(cancel_of(context, generation),
                                     runtime::timeout(kAdapterLimit, create_adapter(context->central)));
      if (!created) co_return;
      if (!*created) {
        shared.phase(generation, DevicePhase::Failed, kCodes.adapter_timeout);
        co_return;
      }
      if (!**created) {
        shared.phase(generation, DevicePhase::Failed, (**created).error());
        co_return;
      }
      context->adapter = ***created;
    }

    // The scan may find the adapter gone and drop it: stop scanning on the one it started on.
    const std::shared_ptr<ble::Adapter> adapter = context->adapter;
    auto outcome = co_await runtime::unless(cancel_of(context, generation),
                                   runtime::timeout(kScanLimit, scan(context, generation)));
    co_await runtime::timeout(kStopScanLimit, adapter->stop_scan());
    if (!outcome) co_return;

    const std::expected<std::size_t, std::uint8_t> found =
        *outcome ? **outcome : std::unexpected(kCodes.scan_failed);
    if (!found) {
      if (found.error() == kCodes.scan_failed) context->adapter.reset();
      // A failed scan lists nothing: what it saw before the failure cannot be connected.
      context->peripherals.clear();
      shared.update(generation, [](State& state) { state.devices.clear(); });
      shared.phase(generation, DevicePhase::Failed, found.error());
    } else {
      shared.phase(generation, DevicePhase::Idle, *found == 0 ? kCodes.nothing_found : kNoMessage);
    }
  }

  static bool reported(ble::CentralEvent::Kind kind) {
    using Kind = ble::CentralEvent::Kind;
    return kind == Kind::DeviceDiscovered || kind == Kind::DeviceUpdated ||
           kind == Kind::ServicesAdvertisement;
  }

  // Lists the devices that advertise during the window; the number found, or a failure code.
  static runtime::Task<std::expected<std::size_t, std::uint8_t>> scan(ContextPtr context,
                                                                      std::uint64_t generation) {
    context->peripherals.clear();
    Discovery discovery(std::string(Traits::kIdPrefix), generation);
    auto adapter = context->adapter;

    auto power = co_await bounded(kAdapterStateLimit, adapter->state());
    if (power == ble::AdapterState::PoweredOff) co_return std::unexpected(kCodes.bluetooth_off);
    auto events = co_await adapter->events();
    if (!events) {
      const std::uint8_t failure = co_await scan_failure(context);
      co_return std::unexpected(failure);
    }
    auto started = co_await adapter->start_scan(Traits::scan_filter());
    if (!started) {
      const std::uint8_t failure = co_await scan_failure(context);
      co_return std::unexpected(failure);
    }

    const runtime::Instant window_end = runtime::now() + kScanWindow;
    for (;;) {
      auto next = co_await runtime::timeout(window_end - runtime::now(), (*events)->next());
      if (!next) break;  // the window closed
      // The stream ends early, or the adapter's power changes, when Bluetooth is switched off,
      // the adapter unplugged or BlueZ stopped: then nothing listed could be connected.
      if (!*next || (**next).kind == ble::CentralEvent::Kind::StateUpdate) {
        const std::optional<std::uint8_t> failure = co_await adapter_failure(context);
        if (failure) co_return std::unexpected(*failure);
        if (!*next) break;
        continue;
      }
      const ble::CentralEvent event = std::move(**next);
      if (!reported(event.kind)) continue;
      auto peripheral = co_await adapter->peripheral(event.peripheral);
      if (!peripheral) continue;
      auto properties = co_await (*peripheral)->properties();
      if (!properties || !*properties || !Traits::accept(**properties)) continue;
      auto sighting = discovery.sighting(event.peripheral, (**properties).local_name);
      if (!sighting) continue;
      Device device = std::move(sighting->device);
      if (sighting->kind == Discovery::Kind::New) {
        context->peripherals.insert_or_assign(device.id, *peripheral);
        context->shared->update(generation,
                                [&](State& state) { state.devices.push_back(device); });
      } else {
        context->shared->update(generation, [&](State& state) {
          for (auto& listed : state.devices) {
            if (listed.id == device.id) listed.name = device.name;
          }
        });
      }
    }
    co_return context->peripherals.size();
  }

  // The attempt loop of one connect request.
  static runtime::Task<void> supervise(ContextPtr context, std::string id,
                                       std::uint64_t generation) {
    Shared& shared = *context->shared;
    auto found = context->peripherals.find(id);
    if (found == context->peripherals.end()) {
      shared.phase(generation, DevicePhase::Failed, kCodes.choose_available);
      co_return;
    }
    const std::shared_ptr<ble::Peripheral> peripheral = found->second;

    // Sessions that failed through the device; a switched-off adapter is not the device's doing.
    int failures = 0;
    for (bool retry = false;; retry = true) {
      if (context->requests.borrow().generation != generation) co_return;
      std::optional<std::uint8_t> adapter_gone;
      if (retry) {
        shared.phase(generation, DevicePhase::Reconnecting, kCodes.reconnecting);
        const auto wait = std::chrono::seconds(2 * std::max(failures, 1));
        auto waited =
            co_await runtime::unless(cancel_of(context, generation), retry_wait(context, wait));
        if (!waited) co_return;
        adapter_gone = *waited;
      }
      std::uint8_t failure = 0;
      if (!adapter_gone) {
        auto outcome =
            co_await runtime::unless(cancel_of(context, generation),
                                     Traits::session(context->shared, peripheral, generation));
        if (outcome) shared.phase(generation, DevicePhase::Reconnecting, kNoMessage);
        co_await runtime::timeout(kDisconnectLimit, peripheral->disconnect());
        if (!outcome) co_return;
        failure = *outcome;
        // A link that ends because Bluetooth went off, its adapter went away or the Bluetooth
        // service stopped is not the device's fault: say so at once rather than retrying into
        // the same wall.
        adapter_gone = co_await adapter_failure(context);
      }
      if (adapter_gone) {
        adapter_lost(context, generation, *adapter_gone);
        if (*adapter_gone != kCodes.bluetooth_off) co_return;
        // Switched off, the adapter keeps the device: once it is on again the device is
        // reconnected, as after a dropped link. Gone meanwhile, it took the device with it.
        auto powered = co_await runtime::unless(cancel_of(context, generation),
                                                follow(context, generation, true));
        if (!powered || !*powered) co_return;
        continue;
      }
      if (++failures == kAttempts) {
        shared.phase(generation, DevicePhase::Failed, failure);
        co_return;
      }
    }
  }

  // The wait before a retry, `wait` long, with the adapter followed meanwhile: why it cannot be
  // used as soon as it cannot, so that the card says so at once rather than when the wait is
  // over; nullopt once the wait has passed.
  static runtime::Task<std::optional<std::uint8_t>> retry_wait(ContextPtr context,
                                                               runtime::Duration wait) {
    const runtime::Instant end = runtime::now() + wait;
    auto race = runtime::first_of(runtime::sleep_until(end), unusable(context));
    auto [slept, lost] = co_await std::move(race);
    if (lost && *lost) co_return **lost;
    // The adapter can no longer be followed: the wait runs its course.
    if (!slept) co_await runtime::sleep_until(end);
    co_return std::nullopt;
  }

  // Ends with why the adapter cannot be used once it cannot; nullopt when its changes can no
  // longer be followed while it still can be used. Like follow, it looks once before waiting,
  // for a change made before its events were open.
  static runtime::Task<std::optional<std::uint8_t>> unusable(ContextPtr context) {
    if (!context->adapter) co_return std::nullopt;
    const std::shared_ptr<ble::EventStream> events = co_await state_events(context->adapter);
    for (bool first = true;; first = false) {
      const bool open = co_await state_may_change(events, first);
      const std::optional<std::uint8_t> failure = co_await adapter_failure(context);
      if (failure || !open) co_return failure;
    }
  }

  // The adapter's events; null when they cannot be opened.
  static runtime::Task<std::shared_ptr<ble::EventStream>> state_events(
      std::shared_ptr<ble::Adapter> adapter) {
    auto events = co_await adapter->events();
    co_return events ? std::move(*events) : nullptr;
  }

  // Waits until the adapter's state may have changed: at once the first time, for a change made
  // before its events were open, then at its next state update. False once its events have ended,
  // or when they never opened: the look that follows is the last.
  static runtime::Task<bool> state_may_change(std::shared_ptr<ble::EventStream> events,
                                              bool first) {
    if (!events) co_return false;
    if (first) co_return true;
    for (;;) {
      auto next = co_await events->next();
      if (!next) co_return false;
      if (next->kind == ble::CentralEvent::Kind::StateUpdate) co_return true;
    }
  }

  // What a look at the adapter found (check_adapter): switched on, or why it cannot be used.
  struct AdapterCheck {
    bool powered = false;
    std::optional<std::uint8_t> failure;
  };

  // The machine's Bluetooth changes from now on; null when they cannot be followed.
  static runtime::Task<std::shared_ptr<ble::EventStream>> machine_changes(ContextPtr context) {
    auto changes = co_await bounded(kAdapterStateLimit, context->central->events());
    co_return changes ? std::move(*changes) : nullptr;
  }

  // Follows the adapter, and the machine's Bluetooth while it has none, showing each change
  // once: switched off, the message shows beside the list, which stays for when it is back on;
  // unplugged, or with Bluetooth stopped, the list goes with the reason; back on, or back at
  // all, the message goes. With `until_on` it returns true as soon as the adapter is on, for a
  // session to resume, and false once the adapter is gone. False as well when nothing more can
  // be followed.
  static runtime::Task<bool> follow(ContextPtr context, std::uint64_t generation, bool until_on) {
    for (;;) {
      if (!context->adapter) {
        if (until_on) co_return false;
        const bool back = co_await adapter_back(context, generation);
        if (!back) co_return false;
      }
      const std::shared_ptr<ble::EventStream> events = co_await state_events(context->adapter);
      // The adapter may have changed between the end of the request and the events being
      // followed: look once before waiting for the first.
      for (bool first = true;; first = false) {
        const bool open = co_await state_may_change(events, first);
        const AdapterCheck check = co_await check_adapter(context);
        if (until_on && check.powered) co_return true;
        show(context, generation, check);
        if (!context->adapter) break;  // gone: wait for one to come back
        if (!open) co_return false;
      }
    }
  }

  // Waits for the machine's Bluetooth to change until it lists an adapter again, showing each
  // time why it cannot be used meanwhile. False when the changes cannot be followed.
  static runtime::Task<bool> adapter_back(ContextPtr context, std::uint64_t generation) {
    const std::shared_ptr<ble::EventStream> changes = context->changes;
    if (!changes) co_return false;
    for (;;) {
      auto next = co_await changes->next();
      if (!next) co_return false;
      auto created = co_await runtime::timeout(kAdapterLimit, create_adapter(context->central));
      std::uint8_t failure = kCodes.adapter_timeout;
      if (created && *created) {
        context->adapter = **created;
        co_return true;
      }
      if (created) failure = (*created).error();
      if (!shows(context, generation, failure)) adapter_lost(context, generation, failure);
    }
  }

  // Shows what a look at the adapter found, unless the card shows it already.
  static void show(const ContextPtr& context, std::uint64_t generation, const AdapterCheck& check) {
    if (check.failure) {
      if (!shows(context, generation, *check.failure))
        adapter_lost(context, generation, *check.failure);
    } else if (check.powered && shows_adapter_message(context, generation)) {
      back_on(context, generation);
    }
  }

  // The adapter is on again: its message goes, leaving the list to connect from or a scan to
  // start. A device chosen from a list that went with an earlier adapter cannot be reconnected:
  // it goes too.
  static void back_on(const ContextPtr& context, std::uint64_t generation) {
    context->shared->update(generation, [](State& state) {
      state.phase = DevicePhase::Idle;
      state.message = kNoMessage;
      state.clear_reading();
      if (state.devices.empty()) state.selected.reset();
    });
  }

  // Whether the state of `generation` says why Bluetooth cannot be used: switched off, no
  // adapter, or Bluetooth unavailable.
  static bool shows_adapter_message(const ContextPtr& context, std::uint64_t generation) {
    for (const std::uint8_t message :
         {kCodes.bluetooth_off, kCodes.no_adapter, kCodes.unavailable, kCodes.adapter_timeout}) {
      if (shows(context, generation, message)) return true;
    }
    return false;
  }

  // Whether the state of `generation` shows `message`.
  static bool shows(const ContextPtr& context, std::uint64_t generation, std::uint8_t message) {
    auto guard = context->shared->lock();
    if (!guard) return false;
    const State& state = **guard;
    return state.generation == generation && state.message == message;
  }

  // Reports what adapter_failure found. An adapter that went away, or a Bluetooth service that
  // stopped, took the last scan's peripherals with it: what they listed can no longer be
  // connected, so the list goes with the same write. Switched off, the adapter keeps them for
  // when it is back on.
  static void adapter_lost(const ContextPtr& context, std::uint64_t generation,
                           std::uint8_t failure) {
    const bool gone = context->peripherals.empty();
    context->shared->update(generation, [&](State& state) {
      if (gone) state.devices.clear();
      state.phase = DevicePhase::Failed;
      state.message = failure;
      state.clear_reading();
    });
  }

  // Why a scan could not start: the adapter's own failure when it has one.
  static runtime::Task<std::uint8_t> scan_failure(ContextPtr context) {
    const std::optional<std::uint8_t> failure = co_await adapter_failure(context);
    co_return failure.value_or(kCodes.scan_failed);
  }

  // What the adapter says of itself: switched on, or why it cannot connect anything now
  // (switched off, no longer there, or Bluetooth itself unavailable); neither when it does not
  // answer in time. An adapter that is gone, or cannot be told from one, is dropped: the next
  // scan lists the adapters anew.
  static runtime::Task<AdapterCheck> check_adapter(ContextPtr context) {
    AdapterCheck check;
    const std::shared_ptr<ble::Adapter> adapter = context->adapter;
    if (!adapter) co_return check;
    auto answer = co_await runtime::timeout(kAdapterStateLimit, adapter->state());
    if (!answer) co_return check;
    if (*answer) {
      if (**answer == ble::AdapterState::PoweredOff) {
        check.failure = kCodes.bluetooth_off;
      } else {
        check.powered = true;
      }
      co_return check;
    }
    // The adapter refused to answer: unplugged, unless the machine still lists one; when the
    // adapters cannot be listed (the Bluetooth service is gone), Bluetooth is unavailable, as
    // for a scan that cannot list them.
    auto adapters = co_await runtime::timeout(kAdapterStateLimit, context->central->adapters());
    std::uint8_t failure = kCodes.unavailable;
    if (adapters && *adapters) {
      if (!(*adapters)->empty()) co_return check;
      failure = kCodes.no_adapter;
    }
    context->peripherals.clear();
    context->adapter.reset();
    check.failure = failure;
    co_return check;
  }

  // Why the adapter cannot connect anything now; nullopt while it is on, or when it does not
  // answer in time.
  static runtime::Task<std::optional<std::uint8_t>> adapter_failure(ContextPtr context) {
    const AdapterCheck check = co_await check_adapter(std::move(context));
    co_return check.failure;
  }
};

// The characteristic's notifications only.
inline bool from(const ble::Notification& note, const ble::Characteristic& characteristic) {
  return note.characteristic == characteristic.uuid && note.service == characteristic.service;
}

// The next thing a session loop acts on: a due connection check, a notification (nullopt inside
// when the stream ended), or both when both were ready.
struct SessionEvent {
  bool check_due = false;
  std::optional<std::optional<ble::Notification>> note;
};

inline runtime::Task<void> tick_of(std::shared_ptr<runtime::Interval> interval) {
  co_await interval->tick();
}
inline runtime::Task<std::optional<ble::Notification>> note_of(
    std::shared_ptr<ble::NotificationStream> stream) {
  co_return co_await stream->next();
}

inline runtime::Task<SessionEvent> next_event(std::shared_ptr<runtime::Interval> interval,
                                              std::shared_ptr<ble::NotificationStream> stream) {
  auto [tick, note] = co_await runtime::first_of(tick_of(interval), note_of(stream));
  co_return SessionEvent{tick.has_value(), std::move(note)};
}

}  // namespace corvane::devices::driver
