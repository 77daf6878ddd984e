#pragma once
// The running companion: what it keeps while it runs (services, host, updater, the UI thread's
// shell of tray, menus and window) and what it does on the UI thread, from its setup to its quit.
// The start (start.cpp) makes it once the process owns the instance and the local history, and
// lets it go at the end. For companion.cpp and start.cpp alone.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/preview_host.hpp"
#include "native-app/host/startup.hpp"
#include "native-app/shell/actions.hpp"
#include "native-app/shell/crash.hpp"
#include "native-app/shell/instance.hpp"
#include "native-app/shell/launch.hpp"
#include "native-app/shell/lifecycle.hpp"
#include "native-app/shell/menu_bar.hpp"
#include "native-app/shell/shell_event.hpp"
#include "native-app/shell/termination.hpp"
#include "native-app/shell/tray_menu.hpp"
#include "native-app/shell/web_auth.hpp"
#include "native-app/shell/window_memory.hpp"
#include "native-app/updates/config.hpp"
#include "native-app/updates/drivers.hpp"
#include "native-app/updates/install.hpp"
#include "native-app/updates/updater.hpp"
#include "native-core/devices/heart_rate/heart_rate.hpp"
#include "native-core/devices/walking_pad/walking_pad.hpp"
#include "native-core/services/native_services.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-ui/artwork/artwork_cache.hpp"
#include "native-ui/kit/init.hpp"
#include "native-ui/kit/palette.hpp"
#include "native-ui/kit/selector.hpp"
#include "native-ui/resources/fonts.hpp"
#include "native-ui/screens/opener.hpp"
#include "platform/ble/bluez.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/log.hpp"
#include "platform/desktop/system_events.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/display_end.hpp"
#include "platform/ui/display_reach.hpp"
#include "platform/ui/lifetime.hpp"
#include "platform/ui/tray.hpp"
#include "session-core/history_lock.hpp"

namespace corvane::shell {

inline constexpr char kErrorPrefix[] = "Corvane Molvend: ";

bool smoke_output();
void smoke_line(const char* text);

// Runs fn on the UI thread and waits, without holding a worker, until it has run.
runtime::Task<void> run_on_ui(std::function<void()> fn);

// What the updater needs of the rest of the companion.
struct UpdateGate final : updates::InstallGate {
  services::NativeServices services;
  std::shared_ptr<host::PreviewHost> host;
  UpdateGate(services::NativeServices s, std::shared_ptr<host::PreviewHost> h)
      : services(std::move(s)), host(std::move(h)) {}
  bool update_idle() const override { return services.update_idle(); }
  bool host_busy() const override {
    return host->tracking_control_in_flight() || host->account_request_pending();
  }
  std::expected<void, std::string> handoff_update(
      const std::function<std::expected<void, std::string>()>& install) override {
    return services.handoff_update(install);
  }
};

struct ShellChannel final : updates::ShellRequests {
  ShellSender sender;
  explicit ShellChannel(ShellSender s) : sender(std::move(s)) {}
  void request_automatic_install() override { try_send(sender, ShellRequest::automatic_install()); }
  void quit() override { send_quit(sender); }
};

// The UI thread's shell: tray, menus, lifecycle marks, the host and the one main window.
struct Shell {
  std::unique_ptr<tray::Tray> tray;  // made before the window (Companion::show_tray)
  menu_bar::MenuBar menu_bar;
  lifecycle::Lifecycle lifecycle;
  std::shared_ptr<host::PreviewHost> host;
  std::shared_ptr<WindowMemory> window_memory;
  std::optional<native_ui::WindowHandle> window;
  std::optional<std::string> window_display;
  // The update state last shown, for a tray made after it.
  std::optional<std::pair<updates::Status, UpdatePolicy>> update_shown;
  // A window asked for before the tray was made, opened with it.
  bool open_asked = false;
};

// Everything the companion keeps while it runs; the UI thread owns it, other threads reach it
// only through the channels whose loops post here.
struct Companion : std::enable_shared_from_this<Companion> {
  Launch launch;
  std::filesystem::path data_dir;
  runtime::Runtime* runtime = nullptr;
  ui::App* app = nullptr;
  std::optional<services::NativeServices> services;
  std::shared_ptr<host::PreviewHost> host;
  std::optional<runtime::Receiver<host::ModelChanged>> host_changes;
  std::optional<updates::Handle> updater;
  std::optional<runtime::WatchReceiver<updates::UpdateEvent>> update_events;
  std::shared_ptr<WindowMemory> window_memory;
  std::optional<ShellSender> shell_tx;
  std::optional<ShellReceiver> shell_rx;
  std::optional<runtime::Receiver<instance::Event>> instance_rx;
  // Run's own: the instance lock goes only once the process has let go of everything else.
  instance::Guard* guard = nullptr;
  // The launches the instance takes, which the companion's end refuses for good.
  std::optional<instance::EventSink> launches;
  std::optional<crash::Session> crash;
  std::shared_ptr<UpdateGate> gate;
  std::shared_ptr<ShellChannel> shell_requests;
  std::optional<Shell> shell;
  std::unique_ptr<desktop::SleepWatch> sleep_watch;
  std::unique_ptr<desktop::AppearanceWatch> appearance_watch;
  std::shared_ptr<auth::browser::DesktopBrowserSession> browser;
  bool refused = false;        // the UI setup refused to run (no tray)
  bool unsaved = false;        // the quit could not save the running session's end
  bool start_settled = false;  // the start's window has painted (or none shows)
  bool ending = false;         // a quit has begun
  // How long the desktop's panel has to say whether it hosts the tray icon.
  std::chrono::milliseconds tray_answer_limit = desktop::kTrayHostAnswer;
  // Releases the account restore held for the same moment (the keyring and its libraries).
  std::optional<runtime::WatchSender<bool>> restore_release;

  // --- UI setup ---
  void setup();

  // Asks the desktop for its appearance early, so that it answers while the start does other
  // work; follow_system_settings() takes the answer.
  void ask_appearance();

  void follow_system_settings();

  // Sleep and wake matter once the companion runs: the watch starts with the work held for the
  // first frame.
  void follow_sleep();

  void apply_appearance(const desktop::Appearance& a);

  // The tray icon, made before the window opens. The panel is asked first on the runtime, and
  // the icon made on its answer (make_tray), which then opens the window: the toolkit waits for
  // the panel's replies on the UI thread while it makes the icon, as long as its bus allows
  // (25 s), so a panel that hangs is found by the question, and one that hangs once the window
  // shows meets an icon already made, of which the toolkit asks nothing more while it waits.
  // Without it the companion refuses to run, and shows no window.
  void show_tray();
  void make_tray(bool shown);

  // The desktop's colour scheme; light where it states none.
  bool dark() const { return app->system_dark().value_or(false); }

  // The sign-in callback returns through the scheme's desktop entry. Registering runs child
  // processes, so it runs on the blocking pool; until it fails the account assumes it works.
  void register_link_handler();

  void will_sleep();
  void did_wake() { host->resume_from_sleep(); }

  void install_actions();

  // Every quit on the UI thread (Ctrl+Q, the quit another thread asked, a start refused for want
  // of a tray) refuses launches before it asks the toolkit to end.
  void quit_action();
  // From the moment the companion begins to end, the launches that come are refused for good:
  // their starts wait for this process to go and then run, instead of being answered by a window
  // that is closing.
  void end_hand_over();
  void nothing() {}
  void close_action();
  // Closes the window `handle` if it is still the companion's window.
  void close_window(native_ui::WindowHandle handle);
  void about_action();
  void check_action() { try_send(*shell_tx, ShellRequest::check_for_updates()); }
  void with_window(const std::function<void(ui::Window&)>& fn);
  void hide_action();
  void show_all_action();
  void minimize_action();
  void zoom_action();

  // --- The window ---
  void visibility(bool visible);

  // The backend requests of the start wait for the window's first frame (the HTTP and TLS
  // libraries load with the first one), and so do the account restore (the keyring's),
  // recognition and the link handler's registration; they go once, within the host's limit.
  // Nothing is settled before the tray is made: a start refused for want of it releases
  // nothing, so the first run's login item held with the rest is never registered.
  void settle_start();
  void frame_painted();

  void open();

  void bounds_changed(ui::Window& w);

  void window_lost();

  void update();

  void open_settings();

  void handle(const ShellEvent& event);

  void show_update(const updates::UpdateEvent& event, UpdatePolicy policy);

  // --- Loops: runtime tasks that hand each item to the UI thread, one at a time ---

  // Hands each item to `act` on the UI thread while the companion lives; ends with the channel.
  template <class T>
  static runtime::Task<void> ui_loop(runtime::Receiver<T> rx, std::weak_ptr<Companion> weak,
                                     std::type_identity_t<void (*)(Companion&, const T&)> act) {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      const T value = *item;
      std::function<void()> fn =
          ui::guard(weak, [act, value](Companion& self) { act(self, value); });
      co_await run_on_ui(std::move(fn));
    }
  }

  static void on_shell_event(Companion& self, const ShellEvent& e) { self.handle(e); }

  static void on_instance_event(Companion& self, const instance::Event& e);

  static void on_model_changed(Companion& self, const host::ModelChanged&) { self.update(); }

  struct Displays final : updates::UpdateDisplays {
    std::function<void(const updates::UpdateEvent&, UpdatePolicy)> show;
    explicit Displays(decltype(show) fn) : show(std::move(fn)) {}
    void show_update(const updates::UpdateEvent& event, UpdatePolicy policy) override {
      show(event, policy);
    }
  };

  void start_loops();

  // --- Shut-down: every step acts once, so the quit hook and the end of main may both run ---
  void flush_placement();

  // The hub's end, once, whichever asks first (the host's worker, the quit, the end of the loop):
  // where its write of the running session's end failed, standard error says so once and the
  // process's exit status says the quit failed. The next start records the session from its
  // last checkpoint, as interrupted.
  void end_services();

  void quit_hook();

  void after_loop();
};

}  // namespace corvane::shell
