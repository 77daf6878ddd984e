#pragma once
// Values of the Bluetooth LE central layer: identifiers, advertisements, characteristics and
// notifications.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ble {

// A 128-bit attribute identifier. 16-bit assigned numbers sit on the Bluetooth base UUID
// 0000XXXX-0000-1000-8000-00805F9B34FB.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static constexpr Uuid from_u16(std::uint16_t short_id) {
    Uuid u{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B,
            0x34, 0xFB}};
    u.bytes[2] = static_cast<std::uint8_t>(short_id >> 8);
    u.bytes[3] = static_cast<std::uint8_t>(short_id);
    return u;
  }
  // Lower-case 8-4-4-4-12 text.
  std::string text() const;

  bool operator==(const Uuid&) const = default;
};

// The platform's identifier of a peripheral, stable while the adapter lives.
using PeripheralId = std::string;

enum class AdapterState { Unknown, PoweredOn, PoweredOff };

// What an adapter's event stream reports. The drivers act on the first three kinds.
struct CentralEvent {
  enum class Kind {
    DeviceDiscovered,
    DeviceUpdated,
    ServicesAdvertisement,
    DeviceConnected,
    DeviceDisconnected,
    StateUpdate,
  };
  Kind kind;
  PeripheralId peripheral;
};

// What a peripheral advertised.
struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::vector<Uuid> services;
};

// Property flags of a characteristic, as a bit set.
enum CharacteristicProperty : std::uint8_t {
  kRead = 1 << 0,
  kWrite = 1 << 1,
  kWriteWithoutResponse = 1 << 2,
  kNotify = 1 << 3,
  kIndicate = 1 << 4,
};

struct Characteristic {
  Uuid uuid;
  Uuid service;
  std::uint8_t properties = 0;

  bool has(CharacteristicProperty p) const { return (properties & p) != 0; }
  bool operator==(const Characteristic&) const = default;
};

struct Notification {
  Uuid characteristic;
  Uuid service;
  std::vector<std::uint8_t> value;
};

enum class WriteType { WithResponse, WithoutResponse };

}  // namespace corvane::ble
