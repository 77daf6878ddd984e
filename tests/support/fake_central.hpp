#pragma once
// A scripted Bluetooth LE central for tests, on the runtime's (virtual) time.
//
//   auto central = std::make_shared<ble::fake::Central>();
//   auto adapter = central->add_adapter();
//   auto strap = adapter->add_peripheral("AA:01", {"Polar H10", {Uuid::from_u16(0x180D)}},
//                                        {{Uuid::from_u16(0x2A37), Uuid::from_u16(0x180D),
//                                          ble::kNotify}});
//   strap->script(Op::connect, {Outcome::fail, Outcome::hang});  // next two connects
//   strap->notify(Uuid::from_u16(0x2A37), Uuid::from_u16(0x180D), {0x00, 72});
//   strap->drop_link();                                          // the stream ends
//
// Each operation answers from its script (outcomes consumed one per call) and then from its
// default (succeed unless set). A hang never completes; it ends only when the caller gives up.
// Peripherals that advertise are reported on every open event stream when a scan starts, in the
// order they were added, when they match the scan's service filter. Everything is thread-safe.

#include <atomic>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ble/central.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::ble::fake {

enum class Outcome { succeed, fail, hang };

enum class Op {
  adapters,
  adapter_state,
  events,
  start_scan,
  stop_scan,
  lookup,
  properties,
  connect,
  discover_services,
  notifications,
  subscribe,
  write,
  is_connected,
  disconnect,
};

// Outcomes and call counts per operation.
class Scripted {
 public:
  void script(Op op, std::initializer_list<Outcome> outcomes);
  void set_default(Op op, Outcome outcome);
  std::size_t calls(Op op) const;
  // The runtime instants of the calls so far.
  std::vector<runtime::Instant> call_times(Op op) const;

 protected:
  // Counts the call and returns its outcome.
  Outcome take(Op op);
  // Counts the call and acts out its outcome: an error, a wait that never ends, or success.
  runtime::Task<Result<void>> answer(Op op);
  // Acts out an outcome taken earlier, for operations that change state whatever they answer.
  static runtime::Task<Result<void>> play(Op op, Outcome outcome);
  // Waits forever (until the caller abandons the wait).
  static runtime::Task<void> hang();

  mutable std::mutex mutex_;

 private:
  std::map<Op, std::deque<Outcome>> scripts_;
  std::map<Op, Outcome> defaults_;
  std::map<Op, std::vector<runtime::Instant>> calls_;
};

struct Written {
  Characteristic characteristic;
  std::vector<std::uint8_t> value;
  WriteType type;
};

class Peripheral final : public ble::Peripheral,
                         public Scripted,
                         public std::enable_shared_from_this<Peripheral> {
 public:
  // `powered` is its adapter's power (none: always on); nothing connects while it is off.
  Peripheral(PeripheralId id, std::optional<PeripheralProperties> properties,
             std::vector<Characteristic> characteristics, bool advertising,
             std::shared_ptr<const std::atomic<bool>> powered = nullptr);

  PeripheralId id() const override { return id_; }
  runtime::Task<Result<std::optional<PeripheralProperties>>> properties() override;
  runtime::Task<Result<void>> connect() override;
  runtime::Task<Result<void>> discover_services() override;
  std::vector<Characteristic> characteristics() const override;
  runtime::Task<Result<std::shared_ptr<ble::NotificationStream>>> notifications() override;
  runtime::Task<Result<void>> subscribe(Characteristic characteristic) override;
  runtime::Task<Result<void>> write(Characteristic characteristic, std::vector<std::uint8_t> value,
                                    WriteType type) override;
  runtime::Task<Result<bool>> is_connected() override;
  runtime::Task<Result<void>> disconnect() override;

  // Script and state.
  void set_properties(std::optional<PeripheralProperties> properties);
  void set_advertising(bool advertising);
  bool advertising() const;
  std::optional<PeripheralProperties> advertised() const;
  // Delivers a value on every open notification stream while the link is up; false otherwise.
  bool notify(Uuid characteristic, Uuid service, std::vector<std::uint8_t> value);
  // The link goes down: not connected, every notification stream ends.
  void drop_link();

  // What happened.
  bool linked() const;
  std::vector<Characteristic> subscriptions() const;
  std::vector<Written> writes() const;

 private:
  void close_streams_locked();

  const PeripheralId id_;
  const std::shared_ptr<const std::atomic<bool>> powered_;
  std::optional<PeripheralProperties> properties_;
  std::vector<Characteristic> characteristics_;
  bool advertising_;
  bool linked_ = false;
  bool discovered_ = false;
  std::vector<runtime::UnboundedSender<Notification>> streams_;
  std::vector<Characteristic> subscriptions_;
  std::vector<Written> writes_;
};

class Adapter final : public ble::Adapter, public Scripted {
 public:
  runtime::Task<Result<AdapterState>> state() override;
  runtime::Task<Result<std::shared_ptr<ble::EventStream>>> events() override;
  runtime::Task<Result<void>> start_scan(std::vector<Uuid> services) override;
  runtime::Task<Result<void>> stop_scan() override;
  runtime::Task<Result<std::shared_ptr<ble::Peripheral>>> peripheral(PeripheralId id) override;

  // A peripheral known to the adapter; it advertises unless told otherwise.
  std::shared_ptr<fake::Peripheral> add_peripheral(PeripheralId id,
                                                   std::optional<PeripheralProperties> properties,
                                                   std::vector<Characteristic> characteristics,
                                                   bool advertising = true);
  // Switched off, the adapter ends every link it holds, and connects nothing until it is on.
  void set_power(AdapterState state);
  // Reports an event on every open event stream.
  void emit(CentralEvent event);
  // Ends every open event stream.
  void end_events();

  bool scanning() const;
  std::vector<std::vector<Uuid>> scan_filters() const;

 private:
  AdapterState power_ = AdapterState::PoweredOn;
  const std::shared_ptr<std::atomic<bool>> on_ = std::make_shared<std::atomic<bool>>(true);
  bool scanning_ = false;
  std::vector<std::vector<Uuid>> filters_;
  std::vector<std::shared_ptr<fake::Peripheral>> peripherals_;
  std::vector<runtime::UnboundedSender<CentralEvent>> streams_;
};

class Central final : public ble::Central, public Scripted {
 public:
  bool usage_description_present() const override;
  runtime::Task<Result<std::vector<std::shared_ptr<ble::Adapter>>>> adapters() override;
  // Reports every adapter added or removed, and each emit_change().
  runtime::Task<Result<std::shared_ptr<EventStream>>> events() override;

  std::shared_ptr<fake::Adapter> add_adapter();
  // The adapter is unplugged: no longer listed, it answers nothing and its event streams end.
  void remove_adapter(const std::shared_ptr<fake::Adapter>& adapter);
  // An unplugged adapter is plugged in again, switched on: listed and answering once more.
  void plug_in(const std::shared_ptr<fake::Adapter>& adapter);
  // Reports a change of the machine's Bluetooth (its service stopped or started) on every open
  // stream of events().
  void emit_change();
  void set_usage_description(bool present);

 private:
  bool usage_description_ = true;
  std::vector<std::shared_ptr<fake::Adapter>> adapters_;
  std::vector<runtime::UnboundedSender<CentralEvent>> streams_;
};

}  // namespace corvane::ble::fake
