#pragma once
// The Bluetooth LE central role as the fitness-device drivers use it.
//
//   std::shared_ptr<ble::Central> central = ...;          // the system's, or ble::fake::Central
//   auto adapters = co_await central->adapters();          // expected<vector<shared_ptr<Adapter>>>
//   auto adapter = adapters->front();
//   auto events = co_await adapter->events();              // a stream of CentralEvent
//   co_await adapter->start_scan({ble::Uuid::from_u16(0x180D)});
//   for (;;) {
//     auto event = co_await (*events)->next();            // (GCC 12 miscompiles a co_await
//     if (!event) break;                                  //  inside an if or while condition)
//     ...
//   }
//   auto peripheral = co_await adapter->peripheral(event->peripheral);
//   co_await (*peripheral)->connect();
//
// Every asynchronous call may fail (the error is a short developer-facing text, never shown to
// users) or never complete; callers bound each one with runtime::timeout and may abandon it at
// any wait. Objects are shared so that an abandoned call can finish on its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble/types.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::ble {

template <class T>
using Result = std::expected<T, std::string>;

// Device events of one adapter; `next` yields nullopt once the stream ended.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual runtime::Task<std::optional<CentralEvent>> next() = 0;
};

// Values of every subscribed characteristic of one peripheral; ends when the link is gone.
class NotificationStream {
 public:
  virtual ~NotificationStream() = default;
  virtual runtime::Task<std::optional<Notification>> next() = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual PeripheralId id() const = 0;
  // What the peripheral advertised; nullopt when nothing is known yet.
  virtual runtime::Task<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual runtime::Task<Result<void>> connect() = 0;
  virtual runtime::Task<Result<void>> discover_services() = 0;
  // The characteristics found by the last discovery, in the platform's order.
  virtual std::vector<Characteristic> characteristics() const = 0;
  virtual runtime::Task<Result<std::shared_ptr<NotificationStream>>> notifications() = 0;
  virtual runtime::Task<Result<void>> subscribe(Characteristic characteristic) = 0;
  virtual runtime::Task<Result<void>> write(Characteristic characteristic,
                                            std::vector<std::uint8_t> value, WriteType type) = 0;
  virtual runtime::Task<Result<bool>> is_connected() = 0;
  virtual runtime::Task<Result<void>> disconnect() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual runtime::Task<Result<AdapterState>> state() = 0;
  virtual runtime::Task<Result<std::shared_ptr<EventStream>>> events() = 0;
  // Reports advertisers of any of `services`; an empty list reports every advertiser.
  virtual runtime::Task<Result<void>> start_scan(std::vector<Uuid> services) = 0;
  virtual runtime::Task<Result<void>> stop_scan() = 0;
  virtual runtime::Task<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) = 0;
};

// The machine's Bluetooth.
class Central {
 public:
  virtual ~Central() = default;
  // Whether the application declares why it uses Bluetooth; without it the system refuses access.
  virtual bool usage_description_present() const = 0;
  // The adapters in a stable order.
  virtual runtime::Task<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
  // Changes of the machine's Bluetooth as a whole: a StateUpdate (naming no peripheral) whenever
  // an adapter is added or removed, or the Bluetooth service starts or stops; list the adapters
  // again to see what became of them. Ends when the service can no longer be followed.
  virtual runtime::Task<Result<std::shared_ptr<EventStream>>> events() = 0;
};

}  // namespace corvane::ble
