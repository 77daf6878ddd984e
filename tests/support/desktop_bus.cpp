/*
 * Points this process's D-Bus variables at a bus, its own or one it is given, and runs a Python
 * script of desktop services there. The script talks back through a pipe on its standard output:
 * first the line "ready", then a line for each tray item, which read_line takes out in order.
 * Requests go the other way, as dbus-send calls or as signals to the script's process.
 */
#include "tests/support/desktop_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/spawn.hpp"

namespace corvane::test {

DesktopBus::DesktopBus(Options options) : address_(options.on_bus) {
  // A failure from here on returns early with error_ set; services_pid_ and services_out_ then
  // still hold -1 unless they were reached, and the destructor skips them.
  if (address_.empty()) {
    bus_.emplace();
    if (!bus_->ready()) {
      error_ = bus_->error();
      return;
    }
    address_ = bus_->address();
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  Spawn services{.argv = {"/usr/bin/python3", CORVANE_DESKTOP_SERVICES},
                 .io = {Io::from(1, out[1])}};
  if (!options.tray) services.argv.push_back("--no-tray");
  if (options.tray_host_leaves) services.argv.push_back("--host-leaves");
  if (options.tray_after.count() > 0) {
    services.argv.push_back("--tray-after");
    services.argv.push_back(std::to_string(options.tray_after.count()));
  }
  if (options.tray_on_request) services.argv.push_back("--tray-on-request");
  if (options.dark) services.argv.push_back("--dark");
  if (options.reduce_motion) services.argv.push_back("--reduce-motion");
  // This process's copy of the write end has to be closed after the spawn: while it is open,
  // read_line could not see the end of the pipe when the services exit.
  services_pid_ = spawn(services);
  ::close(out[1]);
  services_out_ = out[0];
  if (services_pid_ < 0) {
    error_ = "the desktop services did not start";
    return;
  }
  auto line = read_line(time_left());
  if (!line || *line != "ready") error_ = "the desktop services did not come up";
}

DesktopBus::~DesktopBus() {
  if (services_pid_ > 0) {
    ::kill(services_pid_, SIGTERM);
    ::kill(services_pid_, SIGCONT);  // a hung one takes it as it goes on
    // The services are reaped before the pipe closes and before bus_, destroyed after this body,
    // goes away under them.
    wait_exit(services_pid_);
  }
  if (services_out_ >= 0) ::close(services_out_);
}

// One read may bring several lines: from "ready\nitem :1.5 /Item\n" this call returns "ready", and
// the rest stays in buffered_ for the next. A line already buffered is returned even when the
// limit is 0.
std::optional<std::string> DesktopBus::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than 1 ms left is cut to 0 and ends the wait; a negative timeout would make poll wait
    // without end.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{services_out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(services_out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::pair<std::string, std::string>> DesktopBus::wait_for_item(
    std::chrono::milliseconds limit) {
  auto line = read_line(limit);
  if (!line || !line->starts_with("item ")) return std::nullopt;
  // "item :1.5 /Item" loses its first 5 characters and is split at the next space into ":1.5" and
  // "/Item".
  const std::string rest = line->substr(5);
  const auto space = rest.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::pair{rest.substr(0, space), rest.substr(space + 1)};
}

std::optional<std::string> DesktopBus::send(const std::vector<std::string>& arguments) {
  // With --print-reply, dbus-send waits for the answer, so an error reply shows in its exit
  // status.
  std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Finished r = run({.argv = std::move(argv)});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

void DesktopBus::sleep(bool start) {
  send({"--dest=test.DesktopServices", "/test", "test.DesktopServices.Sleep",
        std::string("boolean:") + (start ? "true" : "false")});
}

void DesktopBus::hang(bool hung) {
  if (services_pid_ > 0) ::kill(services_pid_, hung ? SIGSTOP : SIGCONT);
}

void DesktopBus::show_tray() {
  send({"--dest=test.DesktopServices", "/test", "test.DesktopServices.ShowTray"});
}

void DesktopBus::set_setting(const std::string& ns, const std::string& key,
                             const std::string& value) {
  // A value of "boolean:false" is sent as "variant:boolean:false".
  send({"--dest=test.DesktopServices", "/test", "test.DesktopServices.SetSetting", "string:" + ns,
        "string:" + key, "variant:" + value});
}

}  // namespace corvane::test
