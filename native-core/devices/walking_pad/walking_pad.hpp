#pragma once
// The walking-pad handle: the twin of the heart-rate handle, carrying the steps walked since the
// connect request (kept across reconnections and sleep) with the time of the last reading.
//
//   walking_pad::WalkingPad pad(runtime, central, clock);
//   pad.connect("walking-pad-3-0");
//   walking_pad::Snapshot s = pad.snapshot();   // s.steps, s.observed_at, s.generation

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/devices/handle.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::ble {
class Central;
}

namespace corvane::walking_pad {

using devices::Device;
using devices::DevicePhase;
using devices::Request;

// Message codes of the pad.
enum Message : std::uint8_t {
  kInvalid = 0,
  kChooseAvailable = 1,
  kReconnecting = 2,
  kNoDevices = 3,
  kBluetoothOff = 4,
  kPackagedBuild = 5,
  kUnavailable = 6,
  kNoAdapter = 7,
  kScanFailed = 8,
  kConnectFailed = 9,
  kIncompatible = 10,
  kSubscribeFailed = 11,
  kRequestFailed = 12,
  kDisconnected = 13,
  kStateUnavailable = 14,
  kUnsupported = 15,
};

// Readings this far apart (or older) are stale, and steps between them are not counted.
inline constexpr std::uint64_t kStaleSeconds = 5;

struct State : devices::StateBase {
  std::optional<std::uint64_t> steps;  // only while live: steps_total at the last valid reading
  std::optional<common::WallInstant> last_reading_wall;
  bool counter_valid = false;
  std::uint32_t last_counter = 0;
  std::uint64_t steps_total = 0;

  static constexpr std::uint8_t kChooseAvailable = Message::kChooseAvailable;
  void clear_reading() {
    steps.reset();
    last_reading.reset();
    last_reading_wall.reset();
    counter_valid = false;
  }
  void reset_count() { steps_total = 0; }
};

struct Snapshot {
  DevicePhase phase = DevicePhase::Idle;
  std::optional<Message> message;
  std::vector<Device> devices;
  std::optional<Device> selected;
  std::optional<std::uint64_t> steps;
  std::optional<std::uint64_t> age;          // whole seconds since the last valid reading
  std::optional<std::uint64_t> observed_at;  // Unix seconds of the last valid reading
  std::uint64_t generation = 0;
  bool operator==(const Snapshot&) const = default;
};

class Shared : public devices::SharedCore<State> {
 public:
  using SharedCore::SharedCore;
  // The subscription is in place: waiting for the first reading, the count carries on.
  void begin_stream(std::uint64_t generation);
  // One reading of the pad's cumulative counter; nullopt for a frame that did not parse.
  void measured_steps(std::uint64_t generation, std::optional<std::uint32_t> counter);
};

class WalkingPad : public devices::Handle<Shared> {
 public:
  // Starts the driver task on `runtime`; it lives until shutdown or destruction.
  WalkingPad(runtime::Runtime& runtime, std::shared_ptr<ble::Central> central,
             std::shared_ptr<const common::Clock> clock);

  Snapshot snapshot();
};

}  // namespace corvane::walking_pad
