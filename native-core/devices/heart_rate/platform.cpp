/*
 * Supplies the strap-specific half of a generic Bluetooth driver. run() hands the requests, the
 * shared state and the central to devices::driver::Driver, which takes its id prefix, message
 * codes, scan filter and session from Traits. A session goes from connecting through discovery and
 * subscribing to a loop that passes frames to Shared, and its result is the message saying why it
 * ended. Its writes carry the generation it was given.
 */
#include "native-core/devices/heart_rate/platform.hpp"

#include <algorithm>

#include "native-core/devices/driver.hpp"

namespace corvane::heart_rate::platform {
namespace {

using namespace devices::driver;

constexpr ble::Uuid kHeartRateService = ble::Uuid::from_u16(0x180D);
constexpr ble::Uuid kMeasurement = ble::Uuid::from_u16(0x2A37);

struct Traits {
  using Shared = heart_rate::Shared;
  static constexpr std::string_view kIdPrefix = "hr-";
  static constexpr Codes kCodes{
      .adapter_timeout = kUnavailable,
      .packaged_build = kPackagedBuild,
      .unavailable = kUnavailable,
      .no_adapter = kNoAdapter,
      .bluetooth_off = kBluetoothOff,
      .scan_failed = kScanFailed,
      .nothing_found = kNoSensors,
      .choose_available = kChooseAvailable,
      .reconnecting = kReconnecting,
  };

  static std::vector<ble::Uuid> scan_filter() { return {kHeartRateService}; }

  static bool accept(const ble::PeripheralProperties& properties) {
    return std::find(properties.services.begin(), properties.services.end(), kHeartRateService) !=
           properties.services.end();
  }

  // Has no successful end: whichever step fails, the code returned tells what to report. The
  // limits on the awaited calls turn a hang into the same code as a failure.
  static runtime::Task<std::uint8_t> session(std::shared_ptr<Shared> shared,
                                             std::shared_ptr<ble::Peripheral> peripheral,
                                             std::uint64_t generation) {
    const bool connected = co_await bounded_ok(kConnectLimit, peripheral->connect());
    if (!connected) co_return kConnectFailed;
    const bool discovered = co_await bounded_ok(kDiscoverLimit, peripheral->discover_services());
    if (!discovered) co_return kNotStandard;
    std::optional<ble::Characteristic> measurement;
    for (const auto& c : peripheral->characteristics()) {
      if (c.uuid == kMeasurement && c.service == kHeartRateService && c.has(ble::kNotify)) {
        measurement = c;
        break;
      }
    }
    if (!measurement) co_return kNotStandard;
    // Opened before subscribing, so that a first value sent at once has a stream to arrive on.
    auto stream = co_await bounded(kSubscribeLimit, peripheral->notifications());
    if (!stream) co_return kSubscribeFailed;
    const bool subscribed = co_await bounded_ok(kSubscribeLimit, peripheral->subscribe(*measurement));
    if (!subscribed) co_return kSubscribeFailed;
    shared->phase(generation, DevicePhase::Waiting, devices::kNoMessage);

    auto interval = std::make_shared<runtime::Interval>(kCheckPeriod);
    for (;;) {
      auto event = co_await next_event(interval, *stream);
      if (event.note) {
        // An event without a value means the stream has ended, which counts as a lost link.
        if (!*event.note) co_return kDisconnected;
        if (from(**event.note, *measurement)) shared->measurement(generation, (**event.note).value);
      }
      if (event.check_due) {
        auto linked = co_await bounded(kConnectionCheckLimit, peripheral->is_connected());
        if (!linked || !*linked) co_return kDisconnected;
        // Changes nothing but wakes the watchers, who then take a new snapshot and can see a
        // silent reading go stale.
        shared->update(generation);
      }
    }
  }
};

}  // namespace

runtime::Task<void> run(runtime::WatchReceiver<Request> requests, std::shared_ptr<Shared> shared,
                        std::shared_ptr<ble::Central> central) {
  return devices::driver::Driver<Traits>::run(std::move(requests), std::move(shared),
                                              std::move(central));
}

}  // namespace corvane::heart_rate::platform
