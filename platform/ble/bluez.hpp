#pragma once
// The machine's Bluetooth LE central on Linux: BlueZ over D-Bus.
//
//   std::shared_ptr<ble::Central> central = ble::system_central(runtime);   // what the app uses
//   heart_rate::HeartRate strap(runtime, central, clock);
//
// The central talks to `org.bluez` on the system bus through one D-Bus connection that a task
// on `runtime` drives (no thread of its own). It connects when the drivers first list the
// adapters and again after the connection was lost, so a bus or a BlueZ that is not there yet
// only makes that listing fail ("unavailable"); nothing blocks. Devices are reported from BlueZ's
// signals while a scan runs, not from its cache of earlier sightings. Every call is bounded by
// the caller (the drivers time each one out); a call that never answers is cancelled when its
// caller gives up, and a device that goes away ends its notification stream.
//
// Linux asks no usage description of an application, so usage_description_present() is true.

#include <memory>
#include <string>

#include "platform/ble/central.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::ble {

// BlueZ on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
std::shared_ptr<Central> system_central(runtime::Runtime& runtime);

// BlueZ on the bus at `address` (a private test bus, say).
std::shared_ptr<Central> bluez_central(runtime::Runtime& runtime, std::string address);

}  // namespace corvane::ble
