// A private X server (Xvfb on a display it picks itself) and a small client that plays the
// window manager's part: windows owned by given pids, the client list and the active window.
//
//   test::Xvfb x;                                  // ":<n>", killed on destruction
//   test::Desktop desk(x.display());
//   auto w = desk.open_window(pid);                // _NET_WM_PID = pid, added to _NET_CLIENT_LIST
//   desk.activate(w);                              // _NET_ACTIVE_WINDOW on the root
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::test {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", empty when the server could not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Desktop {
 public:
  explicit Desktop(const std::string& display);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::uint32_t open_window(std::uint32_t pid);
  void activate(std::uint32_t window);  // 0: no active window

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::test
