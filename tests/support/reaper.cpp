// Runs a program for a test and ends, with it, everything the program started:
//   corvane_test_reaper <program> [arguments...]
// A D-Bus bus starts the services asked of it, and a service that forks itself away (a daemon)
// is no child of the bus: stopped with the bus, it would run on, in no test, holding whatever
// the bus gave it. Here every process the program starts that loses its parent comes to this one
// (a child subreaper), and once the program has ended (by itself, or by the SIGTERM, SIGINT or
// SIGHUP this one is sent, which it passes on) every process left is killed and reaped before
// this one exits, with the program's status (128 + the signal that ended it). The end of the
// test that started this one sends it SIGTERM. Descriptors above 2 go to the program alone.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long the program has, once asked to end, before it is killed.
constexpr std::chrono::seconds kGrace{5};

// This process's children: the processes whose parent it is.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) continue;
    // "pid (name) state ppid ...": the name may hold anything, up to the last ')'.
    const std::string stat(line);
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &parent) == 2 && parent == self) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
    return 127;
  }
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t handled, before;
  sigemptyset(&handled);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  // The test's end comes as SIGTERM, which is handled here, where the SIGKILL that test::spawn
  // asks for would leave the program's daemons running.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::perror("corvane_test_reaper: prctl");
    return 127;
  }
  const pid_t program = ::fork();
  if (program < 0) {
    std::perror("corvane_test_reaper: fork");
    return 127;
  }
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    ::_exit(127);
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);

  std::optional<int> ended;  // the program's wait status
  // Reaps every child that has ended; false once none is left.
  auto reap = [&] {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == program) ended = status;
      if (pid > 0) continue;
      if (pid == 0) return true;
      if (errno != EINTR) return false;
    }
  };
  // Until the program ends, or this one is asked to end, which the program is asked in turn.
  int asked = 0;
  while (!ended && asked == 0) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&handled, &info);
    if (sig == SIGCHLD) {
      reap();
    } else if (sig > 0) {
      asked = sig;
    }
  }
  if (!ended) {
    ::kill(program, asked);
    ::kill(program, SIGCONT);  // a stopped one takes it as it goes on
    const auto until = std::chrono::steady_clock::now() + kGrace;
    while (!ended && std::chrono::steady_clock::now() < until && reap()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Whatever the program started is ended: orphans came here, and the children of each process
  // killed come here as it dies.
  for (;;) {
    for (const pid_t child : children()) ::kill(child, SIGKILL);
    if (!reap()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ended ? status_of(*ended) : 127;
}
