#pragma once
// The companion's one D-Bus driver: an sd-bus connection served by a task on the runtime (no
// thread of its own waits on it), method calls whose replies tasks await, and signal handlers.
//
//   auto bus = dbus::Connection::open(dbus::Connection::Bus::session);
//   runtime.spawn(dbus::Connection::pump(*bus));       // drives it until it closes
//   (*bus)->match("type='signal',interface='x.Y',member='Z'", [](sd_bus_message* m) { ... });
//   auto done = co_await (*bus)->call({"x.Service", "/x", "x.Y", "Read"}, append, read);
//   (*bus)->close();                                    // from any thread
//
// sd-bus is not thread-safe: every use of the connection, and of any message or slot of it,
// happens under the connection's lock. Reply readers, signal handlers and the close hook run
// under that lock (inside the pump's processing) and must not take it again. Once close()
// returns, none of them runs any more.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::dbus {

struct CallError {
  std::string name;  // the D-Bus error name
  std::string message;
  std::string text() const { return message.empty() ? name : name + ": " + message; }
};
template <class T>
using CallResult = std::expected<T, CallError>;

// The error calls end with once the connection is closed.
CallError closed_error();

struct Method {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Bus { system, session };
  // Appends a call's arguments; a negative errno fails the call.
  using Append = std::function<int(sd_bus_message*)>;
  // Reads a successful reply.
  using Read = std::function<CallResult<void>(sd_bus_message*)>;
  using Handler = std::function<void(sd_bus_message*)>;
  // The bus's answer to a match: true once it is in place.
  using Installed = std::function<void(bool)>;

  // The connection's own bound on a call; callers bound theirs more tightly.
  static constexpr std::uint64_t kCallLimitUsec = 30'000'000;

  // The error is the system's reason, for the caller's sentence.
  static std::expected<std::shared_ptr<Connection>, std::string> open(Bus bus);
  // A bus at `address` (a private one in tests).
  static std::expected<std::shared_ptr<Connection>, std::string> open(const std::string& address);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Drives the connection until it closes, the bus goes or the task is aborted; it is closed
  // then.
  static runtime::Task<void> pump(std::shared_ptr<Connection> connection);

  // Calls a method; `read` runs on a successful reply. A task that stops waiting cancels the call.
  runtime::Task<CallResult<void>> call(Method method, Append append, Read read,
                                       std::uint64_t limit_usec = kCallLimitUsec);

  // Asks the bus for the signals `rule` matches; `handler` runs for each (from the pump, under
  // the lock). Negative errno when the request could not be queued.
  int match(const std::string& rule, Handler handler, Installed installed = {});

  // Runs under the lock when the connection closes, before the bus is let go.
  void on_close(std::function<void()> hook);

  // Closes the connection; pending calls fail with closed_error(). The pump ends at its next turn
  // and lets the bus go (or the destructor does, when no pump runs).
  void close();
  bool closed() const;

  // The lock, and under it the raw connection and the closed state.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  sd_bus* raw_locked() const { return bus_; }
  bool closed_locked() const { return closed_; }

 private:
  struct InFlight {
    sd_bus_slot* slot = nullptr;
    Read read;
    std::shared_ptr<runtime::OneshotSender<CallResult<void>>> reply;
  };
  struct Match {
    Handler handler;
    Installed installed;
  };

  explicit Connection(sd_bus* bus);
  void close_locked();
  void forget(std::uint64_t cookie);
  static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_installed(sd_bus_message* m, void* userdata, sd_bus_error* error);

  mutable std::mutex mutex_;
  sd_bus* bus_;
  bool closed_ = false;
  std::shared_ptr<runtime::Notify> wake_ = std::make_shared<runtime::Notify>();
  std::unordered_map<std::uint64_t, InFlight> in_flight_;
  std::list<Match> matches_;  // stable addresses: each is its slot's userdata
  std::function<void()> on_close_;
};

}  // namespace corvane::dbus
