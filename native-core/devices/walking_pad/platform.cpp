/*
 * Reads steps from a walking pad over Bluetooth LE and feeds them into the Shared state. Traits
 * supplies the common driver with the scan filter, the test for accepting a peripheral, the
 * message codes and the session. A session connects, discovers services, chooses a path and
 * subscribes, in that order, then loops over notifications and periodic checks until a step fails,
 * and its return value is the message code for that failure.
 */
#include "native-core/devices/walking_pad/platform.hpp"

#include <algorithm>

#include "native-core/devices/driver.hpp"
#include "native-core/devices/walking_pad/measurement.hpp"

namespace corvane::walking_pad::platform {
namespace {

using namespace devices::driver;

constexpr ble::Uuid kVendorService = ble::Uuid::from_u16(0xFE00);
constexpr ble::Uuid kVendorNotify = ble::Uuid::from_u16(0xFE01);
constexpr ble::Uuid kVendorWrite = ble::Uuid::from_u16(0xFE02);
constexpr ble::Uuid kFitnessMachine = ble::Uuid::from_u16(0x1826);
constexpr ble::Uuid kTreadmillData = ble::Uuid::from_u16(0x2ACD);

// How a session reads steps.
struct Path {
  ble::Characteristic notifying;
  std::optional<ble::Characteristic> requests;  // the vendor path writes status requests here
  ble::WriteType write_type = ble::WriteType::WithResponse;
};

// Treadmill Data is searched for through the whole list first, so it wins even when vendor
// characteristics come earlier. The vendor path needs both its notify and its write
// characteristic; with only one of them there is no path.
std::optional<Path> choose_path(const std::vector<ble::Characteristic>& characteristics) {
  for (const auto& c : characteristics) {
    if (c.uuid == kTreadmillData && c.service == kFitnessMachine && c.has(ble::kNotify)) {
      return Path{c, std::nullopt};
    }
  }
  std::optional<ble::Characteristic> notify, write;
  for (const auto& c : characteristics) {
    if (!notify && c.uuid == kVendorNotify && c.has(ble::kNotify)) notify = c;
    if (!write && c.uuid == kVendorWrite &&
        (c.has(ble::kWrite) || c.has(ble::kWriteWithoutResponse))) {
      write = c;
    }
  }
  if (!notify || !write) return std::nullopt;
  // When the characteristic offers both kinds of write, the one without response is used.
  return Path{*notify, write,
              write->has(ble::kWriteWithoutResponse) ? ble::WriteType::WithoutResponse
                                                     : ble::WriteType::WithResponse};
}

struct Traits {
  using Shared = walking_pad::Shared;
  static constexpr std::string_view kIdPrefix = "walking-pad-";
  static constexpr Codes kCodes{
      .adapter_timeout = kUnavailable,
      .packaged_build = kPackagedBuild,
      .unavailable = kUnavailable,
      .no_adapter = kNoAdapter,
      .bluetooth_off = kBluetoothOff,
      .scan_failed = kScanFailed,
      .nothing_found = kNoDevices,
      .choose_available = kChooseAvailable,
      .reconnecting = kReconnecting,
  };

  // Names no service, because accept also takes a device by its name alone and a filter on the
  // vendor service could hide it.
  static std::vector<ble::Uuid> scan_filter() { return {}; }

  static bool accept(const ble::PeripheralProperties& properties) {
    const bool vendor = std::find(properties.services.begin(), properties.services.end(),
                                  kVendorService) != properties.services.end();
    return compatible(properties.local_name, vendor);
  }

  static runtime::Task<std::uint8_t> session(std::shared_ptr<Shared> shared,
                                             std::shared_ptr<ble::Peripheral> peripheral,
                                             std::uint64_t generation) {
    const bool connected = co_await bounded_ok(kConnectLimit, peripheral->connect());
    if (!connected) co_return kConnectFailed;
    const bool discovered = co_await bounded_ok(kDiscoverLimit, peripheral->discover_services());
    if (!discovered) co_return kIncompatible;
    const std::optional<Path> path = choose_path(peripheral->characteristics());
    if (!path) co_return kIncompatible;
    // The stream is obtained before subscribing, so it already exists when the first notifications
    // can arrive.
    auto stream = co_await bounded(kSubscribeLimit, peripheral->notifications());
    if (!stream) co_return kSubscribeFailed;
    const bool subscribed =
        co_await bounded_ok(kSubscribeLimit, peripheral->subscribe(path->notifying));
    if (!subscribed) co_return kSubscribeFailed;
    shared->begin_stream(generation);

    // Having a request characteristic is what marks the vendor path; it selects the parser and
    // turns on the periodic status request.
    const bool vendor = path->requests.has_value();
    const std::vector<std::uint8_t> request(measurement::kStatusRequest.begin(),
                                            measurement::kStatusRequest.end());
    auto interval = std::make_shared<runtime::Interval>(kCheckPeriod);
    for (;;) {
      auto event = co_await next_event(interval, *stream);
      if (event.note) {
        // The outer optional tells whether the notification side produced something this round; an
        // empty inner one means the stream has ended, which counts as a disconnect.
        if (!*event.note) co_return kDisconnected;
        const ble::Notification& note = **event.note;
        if (from(note, path->notifying)) {
          std::optional<std::uint32_t> counter;
          if (vendor) {
            counter = measurement::parse_steps(note.value);
          } else if (auto steps = measurement::parse_ftms_steps(note.value)) {
            counter = *steps;
          }
          // A value that fails to parse is still reported, as an empty counter, so measured_steps
          // has to accept nullopt.
          shared->measured_steps(generation, counter);
        }
      }
      // Tested separately from the note, so a round that brings both handles the notification
      // first and still runs its check.
      if (event.check_due) {
        auto linked = co_await bounded(kConnectionCheckLimit, peripheral->is_connected());
        // A check that gives no answer within its limit is treated like a lost link.
        if (!linked || !*linked) co_return kDisconnected;
        if (vendor) {
          const bool written = co_await bounded_ok(
              kConnectionCheckLimit, peripheral->write(*path->requests, request, path->write_type));
          if (!written) co_return kRequestFailed;
        }
        shared->update(generation);
      }
    }
  }
};

}  // namespace

// A device without a name is judged by the vendor service alone. Otherwise the service or the name
// is enough, ignoring ASCII case: "KS-R1" matches by its prefix, while "walkingpad" and
// "kingsmith" may stand anywhere in the name.
bool compatible(const std::optional<std::string>& name, bool vendor_service) {
  if (!name) return vendor_service;
  std::string lowered = *name;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return vendor_service || (lowered.size() > 2 && lowered.starts_with("ks-")) ||
         lowered.find("walkingpad") != std::string::npos ||
         lowered.find("kingsmith") != std::string::npos;
}

runtime::Task<void> run(runtime::WatchReceiver<Request> requests, std::shared_ptr<Shared> shared,
                        std::shared_ptr<ble::Central> central) {
  return devices::driver::Driver<Traits>::run(std::move(requests), std::move(shared),
                                              std::move(central));
}

}  // namespace corvane::walking_pad::platform
