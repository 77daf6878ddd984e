// A program of the tests of test::spawn, built with the tests' sanitizer.
//   corvane_spawn_probe orphan <program> [args...]   starts the program with test::spawn and
//       prints its pid, then is killed at once, as a test that crashes is; the program keeps
//       this one's standard output and error
//   corvane_spawn_probe report                       makes a report of the sanitizer it is
//       built with (a freed int read, or a race), then ends as the sanitizer has it; without
//       one, ends with 0
//   corvane_spawn_probe inversion                    under ThreadSanitizer, takes a lock of its
//       own and the lock of an uninstrumented stand-in for the Wayland client library in both
//       orders, then ends as the sanitizer has it; without it, ends with 0
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/spawn.hpp"

#if defined(__SANITIZE_THREAD__)
// The stand-in's (wayland_stand_in.cpp).
extern "C" void corvane_stand_in_dispatch(void (*handler)());
extern "C" int corvane_stand_in_error();
#endif

namespace {

int report() {
#if defined(__SANITIZE_THREAD__)
  // The main thread writes only once the other thread's write has happened, learnt through a
  // relaxed atomic, which orders nothing for the detector: the two writes stay unordered, and the
  // second one finds the first in the detector's record. Written the other way round, the
  // detector can miss the race.
  static int racy = 0;
  static std::atomic<bool> written{false};
  std::thread other([] {
    racy = 1;
    written.store(true, std::memory_order_relaxed);
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  racy = 2;
  other.join();
  return racy == 3;
#elif defined(__SANITIZE_ADDRESS__)
  int* volatile freed = new int(7);
  delete freed;
  return *freed == 3;
#else
  return 0;
#endif
}

// The watch of the compositor's end takes its own lock where the library's threads come to it
// holding theirs; asking the library under the watch's lock would take the two in both orders.
int inversion() {
#if defined(__SANITIZE_THREAD__)
  static std::mutex watch;
  std::thread library([] { corvane_stand_in_dispatch([] { const std::lock_guard lock(watch); }); });
  library.join();
  const std::lock_guard lock(watch);
  return corvane_stand_in_error();
#else
  return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "report") return report();
  if (mode == "inversion") return inversion();
  if (mode != "orphan" || argc < 3) return 2;
  const pid_t pid = corvane::test::spawn({.argv = std::vector<std::string>(argv + 2, argv + argc)});
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
}
