#pragma once
// The heart-rate strap handle: turns scan, connect, disconnect, sleep and wake into requests for
// its driver task, and offers snapshots of the strap's state with a change feed.
//
//   heart_rate::HeartRate strap(runtime, central, clock);
//   strap.scan();
//   auto changes = strap.subscribe();
//   for (;;) {
//     show(strap.snapshot());
//     const bool open = co_await changes.changed();
//     if (!open) break;
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native-core/devices/handle.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::ble {
class Central;
}

namespace corvane::heart_rate {

using devices::Device;
using devices::DevicePhase;
using devices::Request;

// Message codes of the strap.
enum Message : std::uint8_t {
  kInvalid = 0,
  kContact = 1,
  kChooseAvailable = 2,
  kReconnecting = 3,
  kNoSensors = 4,
  kBluetoothOff = 5,
  kPackagedBuild = 6,
  kUnavailable = 7,
  kNoAdapter = 8,
  kScanFailed = 9,
  kConnectFailed = 10,
  kNotStandard = 11,
  kSubscribeFailed = 12,
  kDisconnected = 13,
  kStateUnavailable = 14,
  kUnsupported = 15,
};

// Highest heart rate taken as real.
inline constexpr std::uint16_t kMaxBpm = 300;
// A live reading this old is reported stale.
inline constexpr std::uint64_t kStaleSeconds = 10;

struct State : devices::StateBase {
  std::optional<std::uint16_t> bpm;  // only while live

  static constexpr std::uint8_t kChooseAvailable = Message::kChooseAvailable;
  void clear_reading() {
    bpm.reset();
    last_reading.reset();
  }
  void reset_count() {}
};

struct Snapshot {
  DevicePhase phase = DevicePhase::Idle;
  std::optional<Message> message;
  std::vector<Device> devices;
  std::optional<Device> selected;
  std::optional<std::uint16_t> bpm;
  std::optional<std::uint64_t> age;  // whole seconds since the last valid reading
  bool operator==(const Snapshot&) const = default;
};

class Shared : public devices::SharedCore<State> {
 public:
  using SharedCore::SharedCore;
  // Applies one Heart Rate Measurement value.
  void measurement(std::uint64_t generation, std::span<const std::uint8_t> value);
};

class HeartRate : public devices::Handle<Shared> {
 public:
  // Starts the driver task on `runtime`; it lives until shutdown or destruction.
  HeartRate(runtime::Runtime& runtime, std::shared_ptr<ble::Central> central,
            std::shared_ptr<const common::Clock> clock);

  Snapshot snapshot();
};

}  // namespace corvane::heart_rate
