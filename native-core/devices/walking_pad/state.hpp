#pragma once
// The pad's state, shared by its handle and its driver task: the message codes, the step count
// kept across reconnections and how a reading changes it.

#include <cstdint>
#include <optional>

#include "native-core/devices/handle.hpp"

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
  static constexpr std::uint8_t kBluetoothOff = Message::kBluetoothOff;
  void clear_reading() {
    steps.reset();
    last_reading.reset();
    last_reading_wall.reset();
    counter_valid = false;
  }
  void reset_count() { steps_total = 0; }
};

class Shared : public devices::SharedCore<State> {
 public:
  using SharedCore::SharedCore;
  // The subscription is in place: waiting for the first reading, the count carries on.
  void begin_stream(std::uint64_t generation);
  // One reading of the pad's cumulative counter; nullopt for a frame that did not parse.
  void measured_steps(std::uint64_t generation, std::optional<std::uint32_t> counter);
};

// Whole seconds since the last reading by the larger of the two clocks (the monotonic one stands
// still while the machine sleeps); nullopt without a reading or when the wall clock is now
// before it.
std::optional<std::uint64_t> elapsed_seconds(const State& state, const common::Clock& clock);

}  // namespace corvane::walking_pad
