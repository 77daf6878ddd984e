// A program of the tests of test::spawn, built with the tests' sanitizer.
//   corvane_spawn_probe orphan <program> [args...]   starts the program with test::spawn and
//       prints its pid, then is killed at once, as a test that crashes is; the program keeps
//       this one's standard output and error
//   corvane_spawn_probe report                       makes a report of the sanitizer it is
//       built with (a freed int read, or a race), then ends as the sanitizer has it; without
//       one, ends with 0
//   corvane_spawn_probe stopped <program> [args...]  as a test run whose shell exits: a process
//       in a process group of its own, whose parent (the shell, the leader of a new session)
//       is in another group of the session, starts the program with test::spawn and stops it
//       (SIGSTOP), prints its pid and lets the shell end, which orphans the run's group; then
//       this one prints "orphaned". Both wait for their standard input to close
//   corvane_spawn_probe inversion                    under ThreadSanitizer, takes a lock of its
//       own and the lock of an uninstrumented stand-in for the Wayland client library in both
//       orders, then ends as the sanitizer has it; without it, ends with 0
#include <signal.h>
#include <sys/wait.h>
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

void until_input_closes() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int stopped(std::vector<std::string> argv) {
  int ready[2];
  if (::pipe(ready) != 0) return 2;
  const pid_t shell = ::fork();
  if (shell < 0) return 2;
  if (shell == 0) {
    if (::setsid() < 0) ::_exit(2);
    const pid_t run = ::fork();
    if (run == 0) {
      // The run outlives the hang-up, as one under nohup does; its children keep no such thing.
      ::setpgid(0, 0);
      ::signal(SIGHUP, SIG_IGN);
      const pid_t child = corvane::test::spawn({.argv = std::move(argv)});
      int status = 0;
      if (child <= 0 || ::kill(child, SIGSTOP) != 0 ||
          ::waitpid(child, &status, WUNTRACED) != child) {
        ::_exit(2);
      }
      std::printf("%d\n", static_cast<int>(child));
      std::fflush(stdout);
      (void)!::write(ready[1], "r", 1);
      until_input_closes();
      ::_exit(0);
    }
    char c;
    (void)!::read(ready[0], &c, 1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(shell, &status, 0);
  std::printf("orphaned\n");
  std::fflush(stdout);
  until_input_closes();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "report") return report();
  if (mode == "inversion") return inversion();
  if (mode == "stopped" && argc > 2)
    return stopped(std::vector<std::string>(argv + 2, argv + argc));
  if (mode != "orphan" || argc < 3) return 2;
  const pid_t pid = corvane::test::spawn({.argv = std::vector<std::string>(argv + 2, argv + argc)});
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
}
