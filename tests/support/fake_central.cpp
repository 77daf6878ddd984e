/*
 * Stands in for a Bluetooth stack whose operations succeed, fail or hang as a test scripts them.
 * Central lists adapters, an Adapter finds and announces peripherals, and a Peripheral holds the
 * link, its notification streams and the recorded writes. Their asynchronous methods await the
 * scripted outcome before they lock mutex_ and change state, so a hanging operation holds no lock;
 * disconnect and stop_scan change state first. Tests drive the other side through plain calls such
 * as set_power, notify and drop_link, which reach the code under test through the open streams.
 */
#include "tests/support/fake_central.hpp"

#include <algorithm>

#include <utility>
#include "platform/ble/streams.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::ble::fake {
namespace {

std::unexpected<std::string> failure(Op op) {
  return std::unexpected("scripted failure of operation " + std::to_string(static_cast<int>(op)));
}

// An empty filter accepts even a peripheral without properties. Otherwise one shared service is
// enough: a filter of A and B matches a peripheral offering B and C.
bool matches(const std::optional<PeripheralProperties>& properties,
             const std::vector<Uuid>& filter) {
  if (filter.empty()) return true;
  if (!properties) return false;
  return std::any_of(filter.begin(), filter.end(), [&](const Uuid& wanted) {
    return std::find(properties->services.begin(), properties->services.end(), wanted) !=
           properties->services.end();
  });
}

// A new event stream, its sending side kept with `streams` under `mutex`.
std::shared_ptr<EventStream> open_stream(
    std::mutex& mutex, std::vector<runtime::UnboundedSender<CentralEvent>>& streams) {
  // The sender is registered before the caller gets the stream, so events sent from then on are
  // queued for it; earlier ones are not replayed. The lock is taken here, so callers must not hold
  // `mutex` already.
  auto [tx, rx] = runtime::unbounded_channel<CentralEvent>();
  std::lock_guard lock(mutex);
  streams.push_back(std::move(tx));
  return event_stream(std::move(rx));
}

}  // namespace

// --- Scripted ---

void Scripted::script(Op op, std::initializer_list<Outcome> outcomes) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[op];
  // Appends, so a second script call for the same operation continues the first instead of
  // replacing it.
  queue.insert(queue.end(), outcomes.begin(), outcomes.end());
}

void Scripted::set_default(Op op, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // Applies once the operation's queue is empty; outcomes already scripted still come first.
  defaults_[op] = outcome;
}

std::size_t Scripted::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second.size();
}

std::vector<runtime::Instant> Scripted::call_times(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? std::vector<runtime::Instant>{} : it->second;
}

// Counts the call, then picks its outcome: the front of the queue, else the default, else success.
// With fail and hang scripted and no default, the first call fails, the second hangs and the third
// succeeds. Calls that fail or hang are therefore counted too.
Outcome Scripted::take(Op op) {
  std::lock_guard lock(mutex_);
  calls_[op].push_back(runtime::now());
  auto& queue = scripts_[op];
  if (!queue.empty()) {
    Outcome next = queue.front();
    queue.pop_front();
    return next;
  }
  auto it = defaults_.find(op);
  return it == defaults_.end() ? Outcome::succeed : it->second;
}

runtime::Task<void> Scripted::hang() {
  // A channel nobody sends on; the sender lives in this frame, so recv waits until abandoned.
  auto [tx, rx] = runtime::channel<int>(1);
  co_await rx.recv();
}

runtime::Task<Result<void>> Scripted::answer(Op op) {
  // This is a plain function, not a coroutine, so the call is recorded and its outcome used up
  // when answer is called, not when the task is awaited.
  return play(op, take(op));
}

runtime::Task<Result<void>> Scripted::play(Op op, Outcome outcome) {
  if (outcome == Outcome::fail) co_return failure(op);
  // A hung operation does not get past this await, so the state changes that follow it in the
  // calling method do not happen.
  if (outcome == Outcome::hang) co_await hang();
  co_return Result<void>{};
}

// --- Peripheral ---

Peripheral::Peripheral(PeripheralId id, std::optional<PeripheralProperties> properties,
                       std::vector<Characteristic> characteristics, bool advertising,
                       std::shared_ptr<const std::atomic<bool>> powered)
    : id_(std::move(id)),
      powered_(std::move(powered)),
      properties_(std::move(properties)),
      characteristics_(std::move(characteristics)),
      advertising_(advertising) {}

runtime::Task<Result<std::optional<PeripheralProperties>>> Peripheral::properties() {
  auto answered = co_await answer(Op::properties);
  if (!answered) co_return std::unexpected(answered.error());
  co_return advertised();
}

runtime::Task<Result<void>> Peripheral::connect() {
  auto answered = co_await answer(Op::connect);
  if (!answered) co_return std::unexpected(answered.error());
  // The flag is shared with the adapter that made this peripheral and is read after the scripted
  // answer, so a power-off during the wait is noticed. Without a flag the adapter counts as on.
  if (powered_ && !*powered_) co_return std::unexpected("the adapter is switched off");
  std::lock_guard lock(mutex_);
  linked_ = true;
  co_return Result<void>{};
}

runtime::Task<Result<void>> Peripheral::discover_services() {
  auto answered = co_await answer(Op::discover_services);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  // Checked after the await, since the link may have dropped while the answer was pending.
  if (!linked_) co_return std::unexpected("not connected");
  discovered_ = true;
  co_return Result<void>{};
}

std::vector<Characteristic> Peripheral::characteristics() const {
  std::lock_guard lock(mutex_);
  // Empty until a discovery has succeeded. Losing the link does not reset discovered_, so the list
  // stays readable afterwards.
  return discovered_ ? characteristics_ : std::vector<Characteristic>{};
}

runtime::Task<Result<std::shared_ptr<NotificationStream>>> Peripheral::notifications() {
  auto answered = co_await answer(Op::notifications);
  if (!answered) co_return std::unexpected(answered.error());
  auto [tx, rx] = runtime::unbounded_channel<Notification>();
  std::lock_guard lock(mutex_);
  if (linked_) {
    // Keeping the sender lets notify reach this stream and lets the end of the link close it.
    streams_.push_back(std::move(tx));
  } else {
    tx.close();  // a stream opened without a link ends at once
  }
  co_return notification_stream(std::move(rx));
}

runtime::Task<Result<void>> Peripheral::subscribe(Characteristic characteristic) {
  auto answered = co_await answer(Op::subscribe);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  subscriptions_.push_back(characteristic);
  co_return Result<void>{};
}

runtime::Task<Result<void>> Peripheral::write(Characteristic characteristic,
                                              std::vector<std::uint8_t> value, WriteType type) {
  auto answered = co_await answer(Op::write);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  writes_.push_back(Written{characteristic, std::move(value), type});
  co_return Result<void>{};
}

runtime::Task<Result<bool>> Peripheral::is_connected() {
  auto answered = co_await answer(Op::is_connected);
  if (!answered) co_return std::unexpected(answered.error());
  co_return linked();
}

runtime::Task<Result<void>> Peripheral::disconnect() {
  // The outcome is taken before the link goes but played after, so a scripted failure or hang
  // still leaves the peripheral unlinked with its streams closed.
  Outcome outcome = take(Op::disconnect);
  {
    // The link goes whatever the platform answers.
    std::lock_guard lock(mutex_);
    linked_ = false;
    close_streams_locked();
  }
  auto answered = co_await play(Op::disconnect, outcome);
  co_return answered;
}

void Peripheral::set_properties(std::optional<PeripheralProperties> properties) {
  std::lock_guard lock(mutex_);
  properties_ = std::move(properties);
}

void Peripheral::set_advertising(bool advertising) {
  std::lock_guard lock(mutex_);
  advertising_ = advertising;
}

bool Peripheral::advertising() const {
  std::lock_guard lock(mutex_);
  return advertising_;
}

std::optional<PeripheralProperties> Peripheral::advertised() const {
  std::lock_guard lock(mutex_);
  return properties_;
}

// Sends to the streams open on the current link without consulting subscriptions_. Returns false
// when there is no link or no stream accepted the value.
bool Peripheral::notify(Uuid characteristic, Uuid service, std::vector<std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (!linked_) return false;
  bool delivered = false;
  for (const auto& stream : streams_) {
    // The |= does not short-circuit, so later streams still get the value after one has accepted
    // it; sends returning false and then true give true.
    delivered |= stream.send(Notification{characteristic, service, value});
  }
  return delivered;
}

void Peripheral::drop_link() {
  std::lock_guard lock(mutex_);
  linked_ = false;
  close_streams_locked();
}

// The caller must hold mutex_. Subscriptions go with the link, so after a reconnect the list shows
// only those made since.
void Peripheral::close_streams_locked() {
  for (const auto& stream : streams_) stream.close();
  streams_.clear();
  subscriptions_.clear();
}

bool Peripheral::linked() const {
  std::lock_guard lock(mutex_);
  return linked_;
}

std::vector<Characteristic> Peripheral::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}

std::vector<Written> Peripheral::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// --- Adapter ---

runtime::Task<Result<AdapterState>> Adapter::state() {
  auto answered = co_await answer(Op::adapter_state);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  co_return power_;
}

runtime::Task<Result<std::shared_ptr<EventStream>>> Adapter::events() {
  auto answered = co_await answer(Op::events);
  if (!answered) co_return std::unexpected(answered.error());
  co_return open_stream(mutex_, streams_);
}

runtime::Task<Result<void>> Adapter::start_scan(std::vector<Uuid> services) {
  auto answered = co_await answer(Op::start_scan);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  scanning_ = true;
  // Recorded only for scans that started; a scripted failure returns before this.
  filters_.push_back(services);
  // Matching peripherals are announced once, as the scan starts, to streams already open. One
  // added or made to advertise later is not announced by itself; a test uses emit for that.
  for (const auto& peripheral : peripherals_) {
    // These calls lock the peripheral's mutex while the adapter's is held. Peripheral methods
    // never lock the adapter, which keeps the order one-way and free of deadlock.
    if (!peripheral->advertising() || !matches(peripheral->advertised(), services)) continue;
    for (const auto& stream : streams_) {
      stream.send(CentralEvent{CentralEvent::Kind::DeviceDiscovered, peripheral->id()});
    }
  }
  co_return Result<void>{};
}

runtime::Task<Result<void>> Adapter::stop_scan() {
  // As in Peripheral::disconnect, the state changes before the outcome is played, so scanning ends
  // even when the stop fails or hangs.
  Outcome outcome = take(Op::stop_scan);
  {
    std::lock_guard lock(mutex_);
    scanning_ = false;
  }
  auto answered = co_await play(Op::stop_scan, outcome);
  co_return answered;
}

runtime::Task<Result<std::shared_ptr<ble::Peripheral>>> Adapter::peripheral(PeripheralId id) {
  auto answered = co_await answer(Op::lookup);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  for (const auto& peripheral : peripherals_) {
    // Advertising is not considered, so a silent peripheral can still be looked up by its id.
    if (peripheral->id() == id) co_return std::shared_ptr<ble::Peripheral>(peripheral);
  }
  co_return std::unexpected("unknown peripheral " + id);
}

std::shared_ptr<Peripheral> Adapter::add_peripheral(PeripheralId id,
                                                    std::optional<PeripheralProperties> properties,
                                                    std::vector<Characteristic> characteristics,
                                                    bool advertising) {
  // Passing on_ itself, not its value, lets later power changes reach the peripheral's connect.
  auto peripheral = std::make_shared<Peripheral>(std::move(id), std::move(properties),
                                                 std::move(characteristics), advertising, on_);
  std::lock_guard lock(mutex_);
  peripherals_.push_back(peripheral);
  return peripheral;
}

// Changes the state without sending an event; a test that wants one calls emit. Only PoweredOff
// drops links, and any other state counts as on.
void Adapter::set_power(AdapterState state) {
  std::vector<std::shared_ptr<fake::Peripheral>> peripherals;
  {
    std::lock_guard lock(mutex_);
    power_ = state;
    *on_ = state != AdapterState::PoweredOff;
    // The list is copied so that links are dropped after the adapter's lock is released. The
    // shared flag is already off by then, so a connect that reads it later is refused.
    if (state == AdapterState::PoweredOff) peripherals = peripherals_;
  }
  for (const auto& peripheral : peripherals) {
    if (peripheral->linked()) peripheral->drop_link();
  }
}

void Adapter::emit(CentralEvent event) {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) stream.send(event);
}

void Adapter::end_events() {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) stream.close();
  // Only the streams open now end; a later events call opens a fresh one.
  streams_.clear();
}

bool Adapter::scanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

std::vector<std::vector<Uuid>> Adapter::scan_filters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

// --- Central ---

bool Central::usage_description_present() const {
  std::lock_guard lock(mutex_);
  return usage_description_;
}

runtime::Task<Result<std::vector<std::shared_ptr<ble::Adapter>>>> Central::adapters() {
  auto answered = co_await answer(Op::adapters);
  if (!answered) co_return std::unexpected(answered.error());
  std::lock_guard lock(mutex_);
  co_return std::vector<std::shared_ptr<ble::Adapter>>(adapters_.begin(), adapters_.end());
}

runtime::Task<Result<std::shared_ptr<EventStream>>> Central::events() {
  auto answered = co_await answer(Op::events);
  if (!answered) co_return std::unexpected(answered.error());
  co_return open_stream(mutex_, streams_);
}

std::shared_ptr<Adapter> Central::add_adapter() {
  auto adapter = std::make_shared<Adapter>();
  plug_in(adapter);
  return adapter;
}

// The adapter leaves the list before the change is announced, so a listener that reacts by asking
// for adapters no longer finds it. A handle kept from before still works, but its state calls fail
// by default once scripted outcomes run out.
void Central::remove_adapter(const std::shared_ptr<fake::Adapter>& adapter) {
  {
    std::lock_guard lock(mutex_);
    std::erase(adapters_, adapter);
  }
  // Its links end with it.
  adapter->set_power(AdapterState::PoweredOff);
  adapter->set_default(Op::adapter_state, Outcome::fail);
  adapter->end_events();
  emit_change();
}

// Also brings back an adapter that was removed, undoing its power-off and failing state default.
// Event streams closed by the removal stay closed and must be opened again.
void Central::plug_in(const std::shared_ptr<fake::Adapter>& adapter) {
  adapter->set_power(AdapterState::PoweredOn);
  adapter->set_default(Op::adapter_state, Outcome::succeed);
  {
    std::lock_guard lock(mutex_);
    // Plugging in an adapter already present keeps a single entry, though the change is still
    // announced.
    if (std::find(adapters_.begin(), adapters_.end(), adapter) == adapters_.end()) {
      adapters_.push_back(adapter);
    }
  }
  // emit_change takes mutex_ itself, so the block above has to end first.
  emit_change();
}

void Central::emit_change() {
  std::lock_guard lock(mutex_);
  // Sending and pruning happen in one pass: a stream whose send returns false is removed. The
  // event's peripheral id is left empty because the change concerns no single device.
  std::erase_if(streams_, [](const runtime::UnboundedSender<CentralEvent>& stream) {
    return !stream.send(CentralEvent{CentralEvent::Kind::StateUpdate, {}});
  });
}

void Central::set_usage_description(bool present) {
  std::lock_guard lock(mutex_);
  usage_description_ = present;
}

}  // namespace corvane::ble::fake
