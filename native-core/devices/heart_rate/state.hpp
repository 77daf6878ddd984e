#pragma once
// The strap's state, shared by its handle and its driver task: the message codes, the reading
// and how a Heart Rate Measurement value changes it.

#include <cstdint>
#include <optional>
#include <span>

#include "native-core/devices/handle.hpp"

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

struct State : devices::StateBase {
  std::optional<std::uint16_t> bpm;  // only while live

  static constexpr std::uint8_t kChooseAvailable = Message::kChooseAvailable;
  static constexpr std::uint8_t kBluetoothOff = Message::kBluetoothOff;
  void clear_reading() {
    bpm.reset();
    last_reading.reset();
  }
  void reset_count() {}
};

class Shared : public devices::SharedCore<State> {
 public:
  using SharedCore::SharedCore;
  // Applies one Heart Rate Measurement value.
  void measurement(std::uint64_t generation, std::span<const std::uint8_t> value);
};

}  // namespace corvane::heart_rate
