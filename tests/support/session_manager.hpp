// A desktop session manager of the tests' own, speaking XSMP through libSM and libICE as the
// desktops' do, on a local socket only. Clients find it through SESSION_MANAGER. It registers
// the first client that connects, asks it at once to save its state (a save of its own state
// only, with no interaction and no shutdown, as a desktop does to a client that has just
// registered) and keeps what the client tells it then. One at a time in a process.
//
//   test::SessionManager manager;
//   ASSERT_TRUE(manager.ready()) << manager.error();
//   test::ChildProcess app({program}, {"SESSION_MANAGER=" + manager.address()});
//   std::optional<int> hint = manager.restart_style_hint(std::chrono::seconds(30));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::test {

class SessionManager {
 public:
  SessionManager();
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // SESSION_MANAGER's value for the clients.
  const std::string& address() const { return address_; }

  // Serves the session until the first client has registered and answered the request to save
  // its state, for at most `limit`: the RestartStyleHint it set then (SmRestartIfRunning 0,
  // SmRestartAnyway 1, SmRestartImmediately 2, SmRestartNever 3), or none where it set none or
  // never got that far.
  std::optional<int> restart_style_hint(std::chrono::milliseconds limit);

  // What libSM's callbacks keep.
  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string error_;
  std::string address_;
};

}  // namespace corvane::test
