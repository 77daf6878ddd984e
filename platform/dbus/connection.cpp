/*
 * Runs one sd-bus connection from a single runtime task and turns its callbacks into awaited
 * results. The pump alternates between processing under the mutex and waiting, unlocked, for the
 * descriptor, a deadline or a wake-up. A call leaves an entry in the in-flight table under its
 * message cookie; the reply callback, run by the pump's processing, finds that entry and sends the
 * result to the waiting task. Closing marks the connection, fails the pending calls and runs the
 * hook, while the bus itself is closed by the pump or the destructor.
 */
#include "platform/dbus/connection.hpp"

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/runtime/fd.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::dbus {
namespace {

// Messages handled in one go before other tasks get a turn.
constexpr int kProcessBatch = 64;

// sd-bus's deadline (CLOCK_MONOTONIC microseconds) on the runtime's clock.
std::optional<runtime::Instant> deadline_of(std::uint64_t usec) {
  // sd-bus gives UINT64_MAX when it has no timeout pending, so the pump then waits without a
  // deadline.
  if (usec == UINT64_MAX) return std::nullopt;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
                            static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  // The values are unsigned, so a deadline already past must become 0 rather than wrap round. With
  // now at 4'250'000, a deadline of 5'000'000 leaves 750'000 and one of 4'000'000 leaves 0.
  const auto left = std::chrono::microseconds(usec > now ? usec - now : 0);
  return runtime::now() + std::chrono::duration_cast<runtime::Duration>(left);
}

std::string open_error(int r) {
  return std::strerror(-r);
}

}  // namespace

CallError closed_error() {
  return CallError{"org.freedesktop.DBus.Error.Disconnected", "the D-Bus connection is closed"};
}

Connection::Connection(sd_bus* bus) : bus_(bus) {}

Connection::~Connection() {
  // Slots are released before the bus, because a slot that is not floating holds a reference to
  // its bus.
  std::lock_guard lock(mutex_);
  for (auto& [cookie, call] : in_flight_) {
    if (call.slot != nullptr) sd_bus_slot_unref(call.slot);
  }
  in_flight_.clear();
  sd_bus_close_unref(bus_);
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(Bus bus) {
  sd_bus* raw = nullptr;
  const int r = bus == Bus::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
  if (r < 0) return std::unexpected(open_error(r));
  return std::shared_ptr<Connection>(new Connection(raw));
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(
    const std::string& address) {
  sd_bus* raw = nullptr;
  // r carries the first failure past the remaining steps, so a single check below handles them
  // all.
  int r = sd_bus_new(&raw);
  if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
  // As a bus client the connection says Hello when it starts and gets its unique name, which a
  // plain peer connection would not do.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    // raw is still null when sd_bus_new itself failed.
    if (raw != nullptr) sd_bus_close_unref(raw);
    return std::unexpected(open_error(r));
  }
  return std::shared_ptr<Connection>(new Connection(raw));
}

runtime::Task<void> Connection::pump(std::shared_ptr<Connection> connection) {
  // The descriptor is closed here only, once nothing waits on it any more: closed under a wait,
  // its number could go to a new connection whose registration the old wait's release would
  // then remove (that connection would never hear from its bus again).
  struct Closer {
    Connection* connection;
    // Runs on co_return and also when the task is destroyed while suspended, so pending calls are
    // failed in either case before the bus closes.
    ~Closer() {
      std::lock_guard lock(connection->mutex_);
      connection->close_locked();
      sd_bus_close(connection->bus_);
    }
  };
  // The raw pointer stays valid: the coroutine's parameter holds a reference and is destroyed
  // after its locals.
  Closer closer{connection.get()};
  for (;;) {
    int fd = -1;
    auto interest = runtime::FdInterest::readable;
    std::optional<runtime::Instant> deadline;
    bool ended = false;
    {
      std::lock_guard lock(connection->mutex_);
      sd_bus* bus = connection->bus_;
      ended = connection->closed_;
      int handled = 0;
      while (!ended && handled < kProcessBatch) {
        // A positive result means something was handled and more may follow, 0 means nothing is
        // left to do, and a negative one ends the pump.
        const int r = sd_bus_process(bus, nullptr);
        // A handler may have closed the connection.
        if (r < 0 || connection->closed_) ended = true;
        if (r <= 0) break;
        ++handled;
      }
      if (!ended) {
        fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        std::uint64_t usec = UINT64_MAX;
        if (fd < 0 || events < 0 || sd_bus_get_timeout(bus, &usec) < 0) ended = true;
        if (events > 0 && (events & POLLOUT) != 0) interest = runtime::FdInterest::writable;
        // After a full batch of 64 more messages may already be queued, so the deadline is now
        // instead of a wait for new input. After 10, sd-bus's own timeout applies.
        deadline = handled == kProcessBatch ? std::optional(runtime::now()) : deadline_of(usec);
      }
    }
    if (ended) co_return;
    // The mutex is released before this suspension, so other tasks can queue calls meanwhile. They
    // notify wake_ to have the events and timeout worked out afresh, for instance when their
    // message still has to be written.
    co_await runtime::wait_fd(fd, interest, connection->wake_, deadline);
  }
}

void Connection::close() {
  {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  wake_->notify_one();
}

bool Connection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Connection::on_close(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  // Only one hook is kept, and a later one replaces it. One set after closing is stored but does
  // not run.
  on_close_ = std::move(hook);
}

// The caller holds mutex_. Both close() and the pump's end come here, and the flag makes the
// second arrival do nothing.
void Connection::close_locked() {
  if (closed_) return;
  closed_ = true;
  for (auto& [cookie, call] : in_flight_) {
    // The entry stays in the table with a null reply, so a late answer is ignored; the call's own
    // forget() erases it.
    if (call.reply) std::exchange(call.reply, nullptr)->send(std::unexpected(closed_error()));
  }
  if (auto hook = std::exchange(on_close_, nullptr)) hook();
  // The pump sees the flag at its next turn and lets the bus go.
}

// --- calls ---

runtime::Task<CallResult<void>> Connection::call(Method method, Append append, Read read,
                                                 std::uint64_t limit_usec) {
  // Declared first and so destroyed last: Forget below uses a raw pointer and locks the mutex when
  // the coroutine goes.
  auto self = shared_from_this();
  auto [tx, rx] = runtime::oneshot<CallResult<void>>();
  std::uint64_t cookie = 0;
  std::optional<CallError> failed;
  {
    std::lock_guard lock(mutex_);
    sd_bus_message* m = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = closed_ ? -ENOTCONN : 0;
    if (r >= 0) {
      r = sd_bus_message_new_method_call(bus_, &m, method.destination.c_str(), method.path.c_str(),
                                         method.interface.c_str(), method.member.c_str());
    }
    if (r >= 0 && append) r = append(m);
    if (r >= 0) r = sd_bus_call_async(bus_, &slot, m, &Connection::on_reply, this, limit_usec);
    // The cookie exists only once sd_bus_call_async has sealed the message.
    if (r >= 0) r = sd_bus_message_get_cookie(m, &cookie);
    if (m != nullptr) sd_bus_message_unref(m);
    if (r < 0) {
      if (slot != nullptr) sd_bus_slot_unref(slot);
      // An append that returns -EINVAL for member Read gives "Read could not be sent: Invalid
      // argument".
      failed = closed_ ? closed_error()
                       : CallError{"org.freedesktop.DBus.Error.Failed",
                                   method.member + " could not be sent: " + std::strerror(-r)};
    } else {
      InFlight call;
      call.slot = slot;
      call.read = std::move(read);
      call.reply = std::make_shared<runtime::OneshotSender<CallResult<void>>>(std::move(tx));
      // Stored under the same lock as the send, so the pump cannot dispatch the reply before its
      // entry exists.
      in_flight_.insert_or_assign(cookie, std::move(call));
    }
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  wake_->notify_one();
  struct Forget {
    Connection* connection;
    std::uint64_t cookie;
    ~Forget() { connection->forget(cookie); }
  };
  // From here on, a reply, a close or an abandoned wait all remove the entry and release its slot.
  Forget forget{this, cookie};
  std::optional<CallResult<void>> reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(closed_error());
  co_return std::move(*reply);
}

// Takes the lock itself, so it must not be called with the lock held.
void Connection::forget(std::uint64_t cookie) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(cookie);
  if (it == in_flight_.end()) return;
  // Unreferencing a slot whose reply has not come cancels the wait for it.
  if (it->second.slot != nullptr) sd_bus_slot_unref(it->second.slot);
  in_flight_.erase(it);
}

// Runs inside sd_bus_process with the pump holding the lock, so it uses in_flight_ without
// locking.
int Connection::on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* connection = static_cast<Connection*>(userdata);
  std::uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(m, &cookie) < 0) return 0;
  auto it = connection->in_flight_.find(cookie);
  if (it == connection->in_flight_.end() || !it->second.reply) return 0;
  // Starts as success, which is the result when the call gave no reader.
  CallResult<void> result;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    result = std::unexpected(CallError{error && error->name ? error->name : "",
                                       error && error->message ? error->message : ""});
  } else if (it->second.read) {
    result = it->second.read(m);
  }
  std::exchange(it->second.reply, nullptr)->send(std::move(result));
  return 0;
}

// --- signals ---

int Connection::match(const std::string& rule, Handler handler, Installed installed) {
  std::lock_guard lock(mutex_);
  if (closed_) return -ENOTCONN;
  // The entry is added first because its address becomes the callbacks' userdata. The lock is held
  // throughout, so on failure the last entry is still this one.
  Match& added = matches_.emplace_back(Match{std::move(handler), std::move(installed)});
  // A floating slot: it lives as long as the connection, as the entry it points to does.
  const int r = sd_bus_add_match_async(bus_, nullptr, rule.c_str(), &Connection::on_signal,
                                       &Connection::on_installed, &added);
  if (r < 0) {
    matches_.pop_back();
    return r;
  }
  wake_->notify_one();
  return r;
}

int Connection::on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<Match*>(userdata)->handler(m);
  // Returning 0 lets sd-bus offer the message to other handlers too.
  return 0;
}

int Connection::on_installed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* match = static_cast<Match*>(userdata);
  if (match->installed) match->installed(!sd_bus_message_is_method_error(m, nullptr));
  return 0;
}

}  // namespace corvane::dbus
