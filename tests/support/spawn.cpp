#include "tests/support/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace corvane::test {
namespace {

bool names(std::string_view var, std::string_view name) {
  return var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=';
}

// A sanitized test's children run under its sanitizer options (the suppressions), also when
// they get an environment of their own, and end with kSanitizerStatus after a report; a
// variable the test sets for the child stays as it is.
void add_sanitizer_options(std::vector<std::string>& environment,
                           const std::vector<std::string>& given) {
  if (!kSanitized) return;
  for (std::string_view name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    auto named = [&](const std::string& v) { return names(v, name); };
    if (std::ranges::any_of(given, named)) continue;
    const char* inherited = std::getenv(std::string(name).c_str());
    std::string options = inherited ? inherited : "";
    if (name == "ASAN_OPTIONS" || name == "TSAN_OPTIONS") {
      // The last setting of an option counts.
      options += (options.empty() ? "" : ":") + std::string("exitcode=") +
                 std::to_string(kSanitizerStatus);
    }
    std::erase_if(environment, named);
    if (!options.empty()) environment.push_back(std::string(name) + "=" + options);
  }
}

// The program posix_spawnp would run: argv[0] itself when it names a folder, else the first
// executable file of that name in this process's PATH.
std::optional<std::string> program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Forks on one thread that lives as long as the process. A child is set to be killed when the
// thread that forked it ends (the kernel ties PR_SET_PDEATHSIG to the thread, not the process),
// and tests start children from threads of their own that end long before the child should.
// The thread blocks every signal, so it never takes one meant for the test.
class Forker {
 public:
  static Forker& instance() {
    static Forker* forker = new Forker;  // never destroyed: its thread runs to the process's end
    return *forker;
  }

  // Forks; the child runs `child`, which must not return. The child's pid, or -1 with errno.
  pid_t fork(const std::function<void()>& child) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job_ == nullptr; });
    job_ = &child;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    const pid_t pid = pid_;
    const int error = error_;
    job_ = nullptr;
    done_ = false;
    changed_.notify_all();
    errno = error;
    return pid;
  }

 private:
  Forker() {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([this] { run(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return job_ != nullptr && !done_; });
      const pid_t pid = ::fork();
      if (pid == 0) (*job_)();
      pid_ = pid;
      error_ = errno;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  pid_t pid_ = -1;
  int error_ = 0;
};

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> all = overrides;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    const auto name = var.substr(0, var.find('=') + 1);
    const bool replaced =
        std::any_of(overrides.begin(), overrides.end(),
                    [&](const std::string& o) { return std::string_view(o).starts_with(name); });
    if (!replaced) all.emplace_back(var);
  }
  return all;
}

pid_t spawn(const Spawn& what) {
  if (what.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  const auto path = program(what.argv[0]);
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> environment =
      what.inherit_environment ? environment_with(what.environment) : what.environment;
  add_sanitizer_options(environment, what.environment);
  std::vector<char*> args, envp;
  for (const auto& a : what.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  sigset_t mask;  // the caller's, as posix_spawn would pass it on
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);

  // The child says why it could not start on this pipe; its end closes at the exec. The end is
  // moved above every descriptor the child sets up, which could otherwise replace it.
  int max_fd = 2;
  for (const Io& io : what.io) max_fd = std::max(max_fd, io.child_fd);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const int writer = ::fcntl(report[1], F_DUPFD_CLOEXEC, max_fd + 1);
  ::close(report[1]);
  if (writer < 0) {
    ::close(report[0]);
    return -1;
  }
  const pid_t parent = ::getpid();

  // Between the fork and the exec only async-signal-safe calls: the test's other threads may
  // hold any lock at the fork.
  const std::function<void()> child = [&] {
    auto fail = [&] {
      const int error = errno;
      (void)!::write(writer, &error, sizeof error);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the test already ended
    if (::setpgid(0, 0) != 0) fail();
    for (const Io& io : what.io) {
      int fd = -1;
      switch (io.kind) {
        case Io::Kind::copy:
          if (io.parent_fd == io.child_fd) {
            // As posix_spawn's dup2 of a descriptor onto itself: kept across the exec.
            if (::fcntl(io.child_fd, F_SETFD, 0) != 0) fail();
            continue;
          }
          if (::dup2(io.parent_fd, io.child_fd) < 0) fail();
          continue;
        case Io::Kind::null:
          fd = ::open("/dev/null", O_RDWR);
          break;
        case Io::Kind::file:
          fd = ::open(io.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          break;
        case Io::Kind::append:
          fd = ::open(io.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
          break;
      }
      if (fd < 0) fail();
      if (fd != io.child_fd) {
        if (::dup2(fd, io.child_fd) < 0) fail();
        ::close(fd);
      }
    }
    // Only an ignored signal would outlive the exec (handlers do not): blocked until then.
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction action {};
      if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        action.sa_handler = SIG_DFL;
        ::sigaction(number, &action, nullptr);
      }
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(path->c_str(), args.data(), envp.data());
    fail();
  };
  const pid_t pid = Forker::instance().fork(child);
  const int fork_error = errno;
  ::close(writer);
  if (pid < 0) {
    ::close(report[0]);
    errno = fork_error;
    return -1;
  }
  // Returns once the child runs its program, as posix_spawn does.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    errno = error;
    return -1;
  }
  return pid;
}

int exit_status(pid_t pid, int wait_status) {
  const int status =
      WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (kSanitized && status == kSanitizerStatus) {
    ADD_FAILURE() << "child " << pid << " ended with status " << status
                  << ", a sanitizer's report: see its output";
  }
  return status;
}

int wait_status(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "child " << pid << " still ran after "
                << std::chrono::duration<double>(limit).count() << " s: killed";
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const int status = wait_status(pid, limit);
  return status < 0 ? -1 : exit_status(pid, status);
}

std::optional<std::string> sanitizer_report(std::string_view output) {
  // Every report of AddressSanitizer, LeakSanitizer, ThreadSanitizer and UBSan ends with a
  // summary line: "SUMMARY: <Tool>Sanitizer: <what>".
  static constexpr std::string_view kSummary = "SUMMARY: ";
  for (auto at = output.find(kSummary); at != std::string_view::npos;
       at = output.find(kSummary, at + 1)) {
    std::string_view line = output.substr(at);
    line = line.substr(0, line.find('\n'));
    const auto colon = line.find(':', kSummary.size());
    if (colon != std::string_view::npos &&
        line.substr(kSummary.size(), colon - kSummary.size()).ends_with("Sanitizer")) {
      return std::string(line);
    }
  }
  return std::nullopt;
}

Finished run(Spawn what, const std::string& input) {
  Finished result;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  what.io.insert(what.io.begin(), {Io::from(0, in[0]), Io::from(1, out[1])});
  const pid_t pid = spawn(what);
  ::close(in[0]);
  ::close(out[1]);
  // Small inputs only: all of it goes in before the output is read.
  for (std::size_t done = 0; pid > 0 && done < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  if (pid > 0) result.status = wait_exit(pid);
  return result;
}

}  // namespace corvane::test
