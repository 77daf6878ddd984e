#pragma once
// Starts a program in a session of its own, detached from ours (the Linux form of `open -n`
// and of starting a helper that must outlive us). Arguments are passed as separate words, never
// through a shell; standard input, output and error are connected to /dev/null. The call returns
// once the program image is running: a program that cannot be executed is an error, a program
// that started and later fails is not (it is never waited for).
//
//   auto started = corvane::desktop::start_detached(exe, {"--installed-identity"});
//   if (!started) ...  // started.error() says why, for diagnostics only

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::desktop {

// The spawn attributes of every program the companion starts: it begins with no signal blocked
// and each at its default action, as from a shell, whatever the companion's own (it blocks the
// signals that ask it to quit, and reads them from a descriptor). `flags` adds to them.
class ChildAttributes {
 public:
  explicit ChildAttributes(short flags = 0);
  ~ChildAttributes();
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Gives the companion's own libraries `value` in the environment variable `name`, while every
// program it starts keeps what the person gave it, the variable unset where they gave none: a
// value that only tells those libraries what not to do has no place in a program that lives on
// (a browser, a companion started from it). Called on the main thread before any other thread
// starts a program.
void set_for_own_libraries(const char* name, const char* value);

// The environment of every program the companion starts: its own, with the person's values of
// the variables set_for_own_libraries() set.
class ChildEnvironment {
 public:
  ChildEnvironment();
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char* const* get() const { return entries_.data(); }

 private:
  std::vector<std::string> kept_;
  std::vector<char*> entries_;
};

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments);

}  // namespace corvane::desktop

namespace corvane::desktop {

// Why run_program has no output to give.
struct ProgramError {
  enum class Kind {
    unstarted,  // it could not start
    failed,     // it ended with another status than 0, or by a signal
    timed_out,  // it was still running at its limit, and was killed: what it would have said is
                // not known
    stopped,    // the runtime it ran for was shutting down: it was ended, or never started
  };
  Kind kind;
  std::string text;  // for diagnostics
};

// Runs a program (found on PATH when `program` has no '/') with its arguments, never through a
// shell, and returns its standard output (at most `max_output` bytes) once it exits with status
// 0. A program that cannot start, fails, or is still running after `limit` is an error (it is
// killed then, with the programs it started). The program runs in a process group of its own;
// run from a runtime's blocking job, it is ended as that runtime shuts down
// (runtime::shutdown_token()): the group is sent SIGTERM, then SIGKILL shortly after, so that
// nothing it started outlives the companion.
std::expected<std::string, ProgramError> run_program(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds limit,
                                                     std::size_t max_output = 64 * 1024);

}  // namespace corvane::desktop
