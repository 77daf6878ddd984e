// Starts a desktop program and watches it from outside, on the X server and the session bus in its
// environment, for what a person waits for and what the program costs while nobody uses it:
//
//   desktop_probe start [--no-window] -- program [args...]
//     prints "window_ms W window_cpu_ms C tray_ms T tray_cpu_ms U": wall time from exec to the
//     first drawing into a top-level window of at least 100 x 100 (its first painted frame) and
//     to the tray item's registration with the StatusNotifierWatcher, and the CPU time the
//     program had used by each (all its threads, ended ones included, and the children it has
//     waited for).
//   desktop_probe idle SETTLE SECONDS -- program [args...]
//     after SETTLE seconds prints "rss_kib R pss_kib P", then over SECONDS more
//     "cpu_ms C wakeups W threads N": CPU time, how often its threads went to sleep and woke
//     again, and how many threads it has at the end.
//
// The program ends with SIGTERM once measured.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long field_of(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

// What the process has used so far: CPU over all its threads, those that have ended included (and
// the children it waited for), and per thread alive, since threads come and go.
struct Usage {
  double cpu_ms = 0;
  std::map<long, std::pair<double, long>> threads;  // CPU ms and wake-ups
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    const std::string path = task.path().string();
    const long tid = std::atol(task.path().filename().c_str());
    const double cpu_ms = std::atof(read_text(path + "/schedstat").c_str()) / 1e6;  // ns on a CPU
    const std::string status = read_text(path + "/status");
    // A thread that went to sleep by itself and was woken again: a preemption (involuntary
    // switch) is the machine's load, not a wake-up.
    u.threads[tid] = {cpu_ms, field_of(status, "\nvoluntary_ctxt_switches")};
    u.cpu_ms += cpu_ms;
  }
  // The process's CPU clock also counts the threads that have ended: a thread that did its work
  // and ended before the reading still cost that CPU.
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &used) == 0) {
    u.cpu_ms = static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
  }
  // Children the program has waited for (a helper script it ran) count as its own work.
  const std::string stat = read_text(dir + "/stat");
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 14) {
      u.cpu_ms += (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) * 1000.0 /
                  static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return u;
}

// CPU and wake-ups between two readings, over the threads alive at the second (one that ended in
// between is missed: the runtime's pool threads end after a while idle, and would count against).
std::pair<double, long> used_between(const Usage& a, const Usage& b) {
  double cpu_ms = 0;
  long wakeups = 0;
  for (const auto& [tid, used] : b.threads) {
    auto it = a.threads.find(tid);
    cpu_ms += used.first - (it == a.threads.end() ? 0 : it->second.first);
    wakeups += used.second - (it == a.threads.end() ? 0 : it->second.second);
  }
  return {cpu_ms, wakeups};
}

pid_t spawn(char** argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Seen {
  std::optional<double> at_ms;
  double cpu_ms = 0;
};

struct StartWatch {
  Clock::time_point t0;
  pid_t pid = 0;
  Seen window;
  Seen tray;
  void mark(Seen& seen) {
    if (seen.at_ms) return;
    seen.at_ms = ms_since(t0);
    seen.cpu_ms = usage_of(pid).cpu_ms;
  }
};

int on_item_registered(sd_bus_message*, void* data, sd_bus_error*) {
  auto* w = static_cast<StartWatch*>(data);
  w->mark(w->tray);
  return 0;
}

int start(bool want_window, char** argv) {
  xcb_connection_t* x = ::xcb_connect(nullptr, nullptr);
  if (::xcb_connection_has_error(x)) {
    std::fprintf(stderr, "desktop_probe: no X display\n");
    return 1;
  }
  const xcb_window_t root = ::xcb_setup_roots_iterator(::xcb_get_setup(x)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  ::xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
  const xcb_query_extension_reply_t* damage = ::xcb_get_extension_data(x, &xcb_damage_id);
  if (!damage || !damage->present) {
    std::fprintf(stderr, "desktop_probe: the X server has no DAMAGE extension\n");
    return 1;
  }
  std::free(::xcb_damage_query_version_reply(x, ::xcb_damage_query_version(x, 1, 1), nullptr));

  StartWatch watch;
  sd_bus* bus = nullptr;
  if (::sd_bus_open_user(&bus) < 0 ||
      ::sd_bus_match_signal(bus, nullptr, nullptr, "/StatusNotifierWatcher",
                            "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                            on_item_registered, &watch) < 0) {
    std::fprintf(stderr, "desktop_probe: no session bus\n");
    return 1;
  }

  watch.t0 = Clock::now();
  watch.pid = spawn(argv);
  const auto deadline = watch.t0 + std::chrono::seconds(60);
  bool exited = false;
  while (Clock::now() < deadline && (!watch.tray.at_ms || (want_window && !watch.window.at_ms))) {
    pollfd fds[2] = {{::xcb_get_file_descriptor(x), POLLIN, 0}, {::sd_bus_get_fd(bus), 0, 0}};
    fds[1].events = static_cast<short>(::sd_bus_get_events(bus));
    ::poll(fds, 2, 20);
    while (xcb_generic_event_t* e = ::xcb_poll_for_event(x)) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_CREATE_NOTIFY) {
        const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(e);
        ::xcb_damage_create(x, ::xcb_generate_id(x), created->window,
                            XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        ::xcb_flush(x);
      } else if (type == damage->first_event + XCB_DAMAGE_NOTIFY) {
        const auto* drawn = reinterpret_cast<xcb_damage_notify_event_t*>(e);
        if (drawn->geometry.width >= 100 && drawn->geometry.height >= 100) {
          watch.mark(watch.window);
        }
      }
      std::free(e);
    }
    while (::sd_bus_process(bus, nullptr) > 0) {
    }
    if (::waitpid(watch.pid, nullptr, WNOHANG) == watch.pid) {
      exited = true;
      break;
    }
  }
  auto figure = [](const std::optional<double>& v) { return v ? *v : -1.0; };
  std::printf("window_ms %.1f window_cpu_ms %.1f tray_ms %.1f tray_cpu_ms %.1f\n",
              figure(watch.window.at_ms), watch.window.at_ms ? watch.window.cpu_ms : -1.0,
              figure(watch.tray.at_ms), watch.tray.at_ms ? watch.tray.cpu_ms : -1.0);
  if (!exited) end(watch.pid);
  ::sd_bus_unref(bus);
  ::xcb_disconnect(x);
  return exited ? 1 : 0;
}

int idle(double settle_s, double seconds, char** argv) {
  const pid_t pid = spawn(argv);
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  if (::waitpid(pid, nullptr, WNOHANG) == pid) {
    std::fprintf(stderr, "desktop_probe: %s ended\n", argv[0]);
    return 1;
  }
  const std::string dir = "/proc/" + std::to_string(pid);
  const Usage before = usage_of(pid);
  std::printf("rss_kib %ld pss_kib %ld\n", field_of(read_text(dir + "/status"), "VmRSS"),
              field_of(read_text(dir + "/smaps_rollup"), "Pss"));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Usage after = usage_of(pid);
  const auto [cpu_ms, wakeups] = used_between(before, after);
  std::printf("cpu_ms %.1f wakeups %ld threads %zu\n", cpu_ms, wakeups, after.threads.size());
  end(pid);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: desktop_probe start [--no-window] -- program [args...]\n"
               "       desktop_probe idle SETTLE SECONDS -- program [args...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int dash = 1;
  while (dash < argc && std::strcmp(argv[dash], "--") != 0) ++dash;
  if (argc < 2 || dash + 1 >= argc) return usage();
  char** program = argv + dash + 1;
  const std::string mode = argv[1];
  if (mode == "start") {
    const bool no_window = dash > 2 && std::strcmp(argv[2], "--no-window") == 0;
    return start(!no_window, program);
  }
  if (mode == "idle" && dash == 4) return idle(std::atof(argv[2]), std::atof(argv[3]), program);
  return usage();
}
