// A private Wayland compositor: weston on its headless backend (no screen, no input devices,
// nothing drawn), with a socket of its own in a runtime folder the test gives.
//
//   test::Weston compositor(runtime_dir);          // "WAYLAND_DISPLAY=" + compositor.display()
//   ASSERT_FALSE(compositor.display().empty());
//   compositor.end(SIGKILL);                       // as a crash; SIGTERM ends it cleanly
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace corvane::test {

class Weston {
 public:
  // Ready once its socket takes connections.
  explicit Weston(const std::filesystem::path& runtime_dir);
  // Ends it with SIGTERM unless it has ended already.
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // The socket's name in the runtime folder, empty when the compositor could not start.
  const std::string& display() const { return display_; }
  // Sends `signal` and waits for the compositor to end.
  void end(int signal);

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace corvane::test
