#include "platform/desktop/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "platform/common/files.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace corvane::desktop {

namespace {

// A variable set for the companion's own libraries, and what the person gave it (none: unset).
struct OwnVariable {
  std::string name;
  std::optional<std::string> given;
};

struct OwnVariables {
  std::mutex mutex;
  std::vector<OwnVariable> variables;
};

OwnVariables& own_variables() {
  static OwnVariables& variables = *new OwnVariables;
  return variables;
}

}  // namespace

void set_for_own_libraries(const char* name, const char* value) {
  OwnVariables& own = own_variables();
  const std::lock_guard lock(own.mutex);
  const bool known = std::any_of(own.variables.begin(), own.variables.end(),
                                 [name](const OwnVariable& v) { return v.name == name; });
  if (!known) {
    const char* given = std::getenv(name);
    own.variables.push_back(
        {name, given ? std::optional<std::string>(given) : std::optional<std::string>()});
  }
  ::setenv(name, value, 1);
}

ChildEnvironment::ChildEnvironment() {
  OwnVariables& own = own_variables();
  const std::lock_guard lock(own.mutex);
  std::vector<std::string_view> restored;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto set = std::find_if(own.variables.begin(), own.variables.end(), [&](const auto& v) {
      return text.size() > v.name.size() && text.starts_with(v.name) && text[v.name.size()] == '=';
    });
    if (set == own.variables.end()) {
      kept_.emplace_back(text);
      continue;
    }
    // Once, where the process has it, however often its environment names it.
    if (!set->given || std::find(restored.begin(), restored.end(), set->name) != restored.end()) {
      continue;
    }
    restored.push_back(set->name);
    kept_.push_back(set->name + "=" + *set->given);
  }
  entries_.reserve(kept_.size() + 1);
  for (std::string& entry : kept_) entries_.push_back(entry.data());
  entries_.push_back(nullptr);
}

ChildAttributes::ChildAttributes(short flags) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(
      &attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

ChildAttributes::~ChildAttributes() {
  posix_spawnattr_destroy(&attr_);
}

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments) {
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected("no spawn actions");
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own, so that closing our terminal or process group leaves it running.
  const ChildAttributes attr(POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // glibc runs the child on a close-on-exec channel back to us, so a failed exec comes back
  // here as the error rather than as an exit status of a half-started child.
  const ChildEnvironment environment;
  const int rc =
      posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

}  // namespace corvane::desktop

namespace corvane::desktop {

namespace {

// How long a program ended at a shutdown has to go after SIGTERM before SIGKILL: a shell script
// and the programs it waits for go at once; one that takes longer holds the quit no further.
constexpr std::chrono::milliseconds kStopGrace{300};

// How often the end of a program is looked for where the kernel gives no descriptor for it.
constexpr std::chrono::milliseconds kEndLook{50};

// Whether the child `pid` has ended, without reaping it: while it is unreaped, its process
// group's id is not given to another process, and signals sent to the group reach no stranger.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// Ends the program `pid` and what it started (its process group) as a shutdown does: SIGTERM,
// then, once it has ended or kStopGrace has passed, SIGKILL for whatever of the group is left.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  std::chrono::microseconds pause{200};
  while (!ended_unreaped(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
}

}  // namespace

std::expected<std::string, ProgramError> run_program(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds limit,
                                                     std::size_t max_output) {
  using Kind = ProgramError::Kind;
  const std::stop_token stop = runtime::shutdown_token();
  const auto stopped_error = [&] {
    return std::unexpected(
        ProgramError{Kind::stopped, program + " was stopped: its runtime is shutting down."});
  };
  if (stop.stop_requested()) return stopped_error();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Written when the runtime stops, waking the wait below.
  const common::files::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(ProgramError{Kind::unstarted, std::strerror(errno)});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return std::unexpected(ProgramError{Kind::unstarted, std::strerror(errno)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A process group of its own (its id the program's pid), so that ending it ends what it started.
  const ChildAttributes attr(POSIX_SPAWN_SETPGROUP);
  const ChildEnvironment environment;
  const int rc =
      posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(ProgramError{Kind::unstarted, program + ": " + std::strerror(rc)});
  }
  // Runs at once when the stop came before it was registered.
  const std::stop_callback on_stop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  // Readable once the program has ended; without it (a kernel before 5.3) its end is looked for
  // every kEndLook.
  const common::files::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  common::files::UniqueFd output(out[0]);
  std::string text;
  bool timed_out = false;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Its output read until it closes, then its end waited for: both within the limit and the stop.
  for (;;) {
    if (!output && ended_unreaped(pid)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (!output && !exited) left = std::min(left, kEndLook);
    // The program's end is watched only once its output has closed: it stays readable.
    pollfd p[3] = {{wake.get(), POLLIN, 0},
                   {output ? output.get() : -1, POLLIN, 0},
                   {output ? -1 : exited.get(), POLLIN, 0}};
    const int n = ::poll(p, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      timed_out = true;  // nothing more can be waited for: ended as at the limit
      break;
    }
    if (p[0].revents != 0) {
      stopped = true;
      break;
    }
    if (!output || p[1].revents == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(output.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      output.reset();
      continue;
    }
    text.append(
        buf, static_cast<std::size_t>(std::min<std::size_t>(
                 static_cast<std::size_t>(got), max_output - std::min(max_output, text.size()))));
  }
  output.reset();
  if (stopped) {
    end_group(pid);
  } else if (timed_out) {
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return stopped_error();
  if (timed_out) {
    return std::unexpected(ProgramError{Kind::timed_out, program + " did not finish in time."});
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(ProgramError{Kind::failed, program + " failed."});
  }
  return text;
}

}  // namespace corvane::desktop
