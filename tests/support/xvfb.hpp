// A private X server (Xvfb on a display it picks itself) and a small client that plays the
// window manager's part: windows owned by given pids, the client list and the active window.
// Where a test needs the real thing (minimising, activation as a desktop grants it), a window
// manager runs on the server.
//
//   test::Xvfb x;                                  // ":<n>", killed on destruction
//   x.end();                                       // gone, ":<n>" still this test's
//   test::Desktop desk(x.display());
//   auto w = desk.open_window(pid);                // _NET_WM_PID = pid, added to _NET_CLIENT_LIST
//   desk.activate(w);                              // _NET_ACTIVE_WINDOW on the root
//   test::WindowManager wm(x.display());           // openbox, stopped on destruction
//   ASSERT_TRUE(wm.ready());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace corvane::test {

class Xvfb {
 public:
  // Where `resets`, the server resets as its last client leaves, as one started without
  // -noreset does (a display manager's, as a rule).
  explicit Xvfb(bool resets = false);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", empty when the server could not start.
  const std::string& display() const { return display_; }

  // Ends the server as a display ends (a logout, a crash), keeping its number this object's until
  // it is destroyed: no other server (another test's, which ctest runs beside this one) takes the
  // number meanwhile, so a client that looks for the display finds none, as it should.
  void end();

 private:
  pid_t pid_ = -1;
  std::string display_;
  // What holds the number once the server has ended.
  std::string held_;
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

// openbox managing the server's windows. Ready once it has announced itself on the root window
// (_NET_SUPPORTING_WM_CHECK), so windows mapped after that are managed.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool ready() const { return ready_; }

 private:
  // Its home: its settings are none of the user's, and what it writes (a log) goes here.
  TempDir home_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace corvane::test
