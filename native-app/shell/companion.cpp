/*
 * Ties the window, tray and menus on the UI thread to the host, the services and the updater.
 * setup builds the shell state, asks for the tray and starts the loops; the window opens only once
 * the tray icon exists, and settle_start then releases, once, the work held back for the first
 * frame. News from other threads arrives through channels or as posted closures that hold the
 * companion weakly, so neither keeps it alive. A quit first refuses further launches, then saves
 * the window's placement and shuts down the host and the services.
 */
#include "native-app/shell/companion.hpp"

#include "native-app/shell/running_companion.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace rt = corvane::runtime;
namespace fs = std::filesystem;

// Says what a quit failed to save, followed by the reason. With the session's end and 2 finished
// sessions lost, the line begins "the session's end and 2 finished sessions were not saved: ";
// with neither, it speaks of the local history instead.
std::string unsaved_quit(const services::UnsavedQuit& unsaved, const fs::path& data_dir) {
  const std::size_t n = unsaved.finished;
  const std::string finished =
      std::to_string(n) + (n == 1 ? " finished session" : " finished sessions");
  std::string line;
  if (unsaved.session_end && n > 0) {
    line = "the session's end and " + finished + " were not saved: ";
  } else if (unsaved.session_end) {
    line = "the session's end was not saved: ";
  } else if (n > 0) {
    line = finished + (n == 1 ? " was" : " were") + " not saved: ";
  } else {
    line = "the local history was not brought up to date: ";
  }
  // A store locked by another program is named by its file rather than by the error's own text.
  if (!unsaved.why.held_elsewhere) return line + unsaved.why.text;
  return line + "another program kept " + (data_dir / local_store::kFileName).string() + " locked.";
}

// The variable's presence is what counts; its value is not looked at.
bool smoke_output() {
  return std::getenv("CORVANE_NATIVE_SMOKE_DIRECTORY") != nullptr;
}
// Flushed line by line, because stdout is buffered when it goes to a pipe or a file and a waiting
// reader would otherwise see the line late.
void smoke_line(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs fn on the UI thread and waits, without holding a worker, until it has run.
rt::Task<void> run_on_ui(std::function<void()> fn) {
  auto [tx, rx] = rt::oneshot<bool>();
  auto done = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
  const bool posted = ui::App::post_to_current([fn = std::move(fn), done] {
    fn();
    done->send(true);
  });
  // Nothing was queued, so nothing would ever send the answer, and waiting for it would not end.
  if (!posted) co_return;
  auto ran = co_await rx.recv();
  (void)ran;
}

namespace {

// The first frame does not need the link handler, and registering it runs the desktop's scripts
// (xdg-mime and the programs it starts), which would compete with that frame for the machine.
constexpr auto kLinkHandlerAfter = std::chrono::seconds(2);

// Registers the sign-in link handler on the blocking pool, once the window has had time to show,
// and tells the browser bridge whether the page can return by itself.
rt::Task<void> link_handler_job(fs::path applications, fs::path executable,
                                std::shared_ptr<auth::browser::DesktopBrowserSession> session) {
  co_await rt::sleep(kLinkHandlerAfter);
  auto job = web_auth::register_link_handler_in_time(std::move(applications), std::move(executable),
                                                     std::move(session));
  const auto registered = co_await std::move(job);
  if (!registered) log::line(web_auth::link_handler_sentence(registered.error()));
}

// Hands the panel's answer to the UI thread, where the tray icon is made on it; a quit
// meanwhile goes on without it.
rt::Task<void> hear_tray_host(rt::Task<bool> answer, std::weak_ptr<Companion> weak) {
  const bool shown = co_await std::move(answer);
  ui::App::post_to_current(ui::guard(weak, [shown](Companion& self) { self.make_tray(shown); }));
}

// The window's decoded artwork, rebuilt from the model it shows.
class CachedArtwork final : public native_ui::ArtworkSource {
 public:
  explicit CachedArtwork(window_artwork::ArtworkCache cache) : cache_(std::move(cache)) {}
  std::shared_ptr<const ui::RgbaImage> uri(const model::SharedText& data_uri) const override {
    return cache_.game(data_uri.get());
  }
  std::shared_ptr<const ui::RgbaImage> rank(std::string_view tier) const override {
    return cache_.rank(tier);
  }
  std::shared_ptr<const ui::RgbaImage> companion(
      const std::optional<std::string>& content_id,
      const std::optional<std::string>& species) const override {
    return cache_.companion(content_id, species);
  }
  const window_artwork::ArtworkCache& cache() const { return cache_; }

 private:
  window_artwork::ArtworkCache cache_;
};

// Gives the views their way to rebuild artwork: each call gets the new model and the source made
// before it, and returns a new source without changing the old one.
native_ui::ViewServices view_services() {
  native_ui::ViewServices services;
  services.artwork = [](const model::AppModel& model,
                        std::shared_ptr<const native_ui::ArtworkSource> previous)
      -> std::shared_ptr<const native_ui::ArtworkSource> {
    static const window_artwork::ArtworkCache kEmpty;
    // The cast gives null for a missing source as well as for one of another type; both start from
    // the empty cache.
    const auto* cached = dynamic_cast<const CachedArtwork*>(previous.get());
    return std::make_shared<CachedArtwork>(
        window_artwork::ArtworkCache::reconcile(model, cached ? cached->cache() : kEmpty));
  };
  return services;
}

// Lists the displays the window may be placed on. The primary's id is taken from the full list,
// before usable_screens sees it, and the caller's value stays untouched when no display is marked
// primary.
std::vector<Screen> screens_of(const ui::App& app, std::optional<std::string>* primary = nullptr) {
  std::vector<Screen> screens;
  for (const auto& d : app.displays()) {
    if (d.primary && primary) *primary = d.id;
    screens.push_back(Screen{
        d.id,
        d.id,
        {d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height},
        {d.visible_bounds.x, d.visible_bounds.y, d.visible_bounds.width, d.visible_bounds.height}});
  }
  return usable_screens(std::move(screens));
}

// A maximized or fullscreen window reports its restore bounds, so the remembered size is the one
// it returns to and not that of the whole display.
WindowGeometry geometry_of(const ui::Window& w) {
  WindowGeometry g;
  g.display = w.display_id();
  const ui::WindowMode mode = w.mode();
  const ui::Bounds b = mode == ui::WindowMode::Windowed ? w.bounds() : w.restore_bounds();
  g.kind = mode == ui::WindowMode::Windowed    ? WindowModeCode::Windowed
           : mode == ui::WindowMode::Maximized ? WindowModeCode::Maximized
                                               : WindowModeCode::Fullscreen;
  g.bounds = {b.x, b.y, b.width, b.height};
  return g;
}

}  // namespace

// The order matters: the shell must be in place before show_tray, which does nothing without it,
// and before the loops start, so that their first event already finds it. The system's look is
// applied before either.
void Companion::setup() {
  const bool smoke = smoke_output();
  if (smoke) smoke_line("Native launch initialization: enter");
  app->set_identity(std::string(kDesktopFileId), std::string(kDisplayName));
  app->set_dark_dialogs(native_ui::dark_dialog_colors());
  follow_system_settings();
  // A quit the toolkit makes itself refuses launches as it is asked, as every quit does.
  app->on_quit_asked(ui::guard(weak_from_this(), [](Companion& self) { self.end_hand_over(); }));
  app->on_quit(ui::guard(weak_from_this(), [](Companion& self) { self.quit_hook(); }));
  // The fonts are registered by the first window: a start with only the tray never maps them.
  native_ui::install_key_bindings(*app);
  install_actions();

  const UpdatePolicy policy = updater->policy();
  // Filled by position, so a change in the order of Shell's fields must be matched here. The tray
  // and the window are still absent at this point.
  Shell s{nullptr,
          menu_bar::MenuBar(std::string(kDisplayName), updater->has_release(),
                            host->snapshot().preferences.language, policy),
          lifecycle::Lifecycle{},
          host,
          window_memory,
          std::nullopt,
          std::nullopt,
          std::nullopt};
  s.menu_bar.refresh();
  if (s.lifecycle.enabled) s.lifecycle.record(operations::Operation::AppStart);
  shell.emplace(std::move(s));
  // The tray comes first: the window opens once its icon is made (make_tray).
  show_tray();
  start_loops();
  if (smoke) smoke_line("Native launch initialization: exit");
}

void Companion::ask_appearance() {
  auto appearance = desktop::AppearanceWatch::begin(*runtime, [weak = weak_from_this()](
                                                                  desktop::Appearance a) {
    // From a runtime thread: only the latest value matters.
    ui::App::post_to_current(ui::guard(weak, [a](Companion& self) { self.apply_appearance(a); }));
  });
  // When the watch cannot begin, appearance_watch stays empty and follow_system_settings changes
  // nothing.
  if (appearance) appearance_watch = std::move(*appearance);
}

// Applies the look directly instead of posting it, so it is set before setup goes on. Later
// changes come through the closure given in ask_appearance.
void Companion::follow_system_settings() {
  if (appearance_watch) {
    appearance_watch->settle();
    apply_appearance(appearance_watch->current());
  }
}

// Called by settle_start, so a start that is refused or quits early never watches for sleep. Each
// notice is posted, because will_sleep updates the tray, the menus and the window, which belong to
// the UI thread.
void Companion::follow_sleep() {
  auto sleep = desktop::SleepWatch::start(*runtime, [weak = weak_from_this()](bool sleeping) {
    ui::App::post_to_current(ui::guard(
        weak, [sleeping](Companion& self) { sleeping ? self.will_sleep() : self.did_wake(); }));
  });
  if (sleep) sleep_watch = std::move(*sleep);
}

void Companion::apply_appearance(const desktop::Appearance& a) {
  app->set_reduce_motion(a.reduce_motion);
  app->set_system_dark(a.dark);
  // During setup there is no shell yet, so the tray is skipped here; make_tray passes the current
  // look when it creates the icon.
  if (shell && shell->tray) shell->tray->set_dark(dark());
}

// Only asks whether the desktop shows tray icons. The answer is awaited on the runtime and comes
// back to the UI thread as a call of make_tray.
void Companion::show_tray() {
  if (!shell || shell->tray || refused || ending) return;
  auto question = desktop::TrayHostQuestion::ask(*runtime, tray_answer_limit);
  runtime->spawn(hear_tray_host(std::move(question).answer(ui::Tray::xembed()), weak_from_this()));
}

void Companion::make_tray(bool shown) {
  // Checked again although show_tray did so, because a quit may have begun while the answer was
  // awaited.
  if (!shell || shell->tray || refused || ending) return;
  // Starts out as an error, so a desktop without a tray and an icon that could not be made take
  // the same way out below.
  std::expected<std::unique_ptr<tray::Tray>, std::string> created = std::unexpected(std::string());
  if (shown) {
    tray::hold_for_test("CORVANE_TEST_TRAY_HOLD");
    created = tray::Tray::create(*shell_tx, kBundleIdentifier, std::string(kDisplayName),
                                 host->snapshot().preferences.language, updater->has_release(),
                                 updater->policy(), dark());
  }
  if (!created) {
    log::line(std::string(kDisplayName) + tray::kRefusal);
    // Without a tray the companion does not run: it logs the refusal and quits. The flag keeps a
    // later answer from trying again.
    refused = true;
    quit_action();
    return;
  }
  shell->tray = std::move(*created);
  // An update status that arrived before the icon was kept by show_update and is handed over now.
  if (shell->update_shown) {
    shell->tray->set_update_state(shell->update_shown->first, shell->update_shown->second);
  }
  // A start at login shows no window, unless another start asked for one while the tray was being
  // made.
  if (!launch.autostart || shell->open_asked) open();
  // With no window, whether none was wanted or it failed to open, no first frame will come, so the
  // held work is released at once.
  if (!shell->window) settle_start();
  // A window that never paints holds the start back no longer than the held work waits.
  app->after(host::PreviewHost::kStartSettleLimit,
             ui::guard(weak_from_this(), [](Companion& self) { self.settle_start(); }))
      .detach();
}

void Companion::register_link_handler() {
  auto apps = web_auth::applications_directory();
  std::error_code ec;
  // On Linux this link names the running executable, whichever way it was started.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without the directory or the executable's path there is nothing to register, so the browser
  // session is told that the page cannot return by itself.
  if (!apps || ec) {
    browser->set_callback_registered(false);
    log::line("The sign-in link handler could not be saved.");
    return;
  }
  runtime->spawn(link_handler_job(*apps, exe, browser));
}

// The devices are suspended before the services prepare, and the last call brings the resulting
// state to the window directly.
void Companion::will_sleep() {
  host->heart_rate().suspend();
  host->walking_pad().suspend();
  services->prepare_for_sleep();
  update();
}

void Companion::install_actions() {
  std::vector<std::tuple<std::string, std::string, std::string>> bindings;
  for (const auto& [keys, action] : actions::kKeyBindings) bindings.emplace_back(keys, action, "");
  // A failure to bind the keys is only logged; the actions are still registered below, so the
  // menus can dispatch them.
  if (auto ok = app->bind_keys(bindings); !ok) log::line(ok.error());
  // This helper uses the raw pointer only while install_actions runs. The handlers it registers
  // hold the companion weakly, so an action that comes after its end does nothing.
  auto on = [this](const char* name, void (Companion::*fn)()) {
    app->on_action(name, ui::guard(weak_from_this(), [fn](Companion& self) { (self.*fn)(); }));
  };
  on(actions::kQuitPreview, &Companion::quit_action);
  on(actions::kClosePreview, &Companion::close_action);
  on(actions::kAbout, &Companion::about_action);
  on(actions::kOpenSettings, &Companion::open_settings);
  on(actions::kCheckForUpdates, &Companion::check_action);
  on(actions::kHide, &Companion::hide_action);
  on(actions::kHideOthers, &Companion::nothing);  // no desktop lets us hide other programs
  on(actions::kShowAll, &Companion::show_all_action);
  on(actions::kMinimize, &Companion::minimize_action);
  on(actions::kZoom, &Companion::zoom_action);
}

void Companion::quit_action() {
  end_hand_over();
  app->quit();
}

// Runs several times in one quit: from quit_action, from the toolkit's quit notice, from quit_hook
// and from after_loop. Once ending is set, show_tray, make_tray and settle_start return without
// doing anything.
void Companion::end_hand_over() {
  ending = true;
  if (launches) launches->end();
}

void Companion::close_action() {
  // The About window when it is in front, else the main window.
  if (app->close_active_about()) return;
  if (!shell || !shell->window) return;
  // The handle is copied because the close runs later, when shell->window may already hold another
  // window or none.
  const auto handle = *shell->window;
  app->post(ui::guard(weak_from_this(), [handle](Companion& self) { self.close_window(handle); }));
}

// The Close action and the window's own close request both post here, so two closes can wait for
// the same window. The first clears shell->window through window_lost; the second then no longer
// matches and returns, which also spares a window opened in between.
void Companion::close_window(native_ui::WindowHandle handle) {
  if (!shell || shell->window != handle) return;
  (void)native_ui::remove_window(handle);
  window_lost();
}

void Companion::about_action() {
  const model::Preferences preferences = host->snapshot().preferences;
  const model::Language language = preferences.language;
  // In the main window's look, its icon drawn to show on it.
  const bool look_dark = selector::selector_dark(preferences.theme, dark());
  auto icon = tray::icon_for(look_dark);
  // Appended, not concatenated with `+`: g++ 12 warns falsely inside std::string's operator+
  // once it is inlined here.
  std::string text(kDisplayName);
  text += '\n';
  text += updater->config().install.running_version;
  // Without an icon the box gets no pixels and a width of 0.
  app->show_about(tray::about_label(kDisplayName, language), text,
                  icon ? icon->rgba : std::vector<std::uint8_t>{},
                  icon ? static_cast<int>(icon->width) : 0, look_dark);
}

// Runs fn before it returns, so fn may refer to the caller's locals. With no window nothing
// happens, and a failed update is ignored.
void Companion::with_window(const std::function<void(ui::Window&)>& fn) {
  if (!shell || !shell->window) return;
  (void)native_ui::update_window(*shell->window,
                                 [&](native_ui::NativeUi&, ui::Window& w) { fn(w); });
}

// The window is hidden, not closed: shell->window keeps its handle, and open shows the same window
// again.
void Companion::hide_action() {
  with_window([](ui::Window& w) { w.hide(); });
}

void Companion::show_all_action() {
  with_window([](ui::Window& w) { w.show(); });
}

void Companion::minimize_action() {
  with_window([](ui::Window& w) { w.minimize(); });
}

void Companion::zoom_action() {
  with_window([](ui::Window& w) { w.titlebar_double_click(); });
}

void Companion::visibility(bool visible) {
  host->set_window_visible(visible);
  if (!visible) settle_start();  // hidden before it painted: nothing to wait for
}

// Releases the work held for the first frame. A painted frame, a hidden or lost window, a start
// without a window and the time limit all lead here; the first to pass the checks does the work
// and the others return.
void Companion::settle_start() {
  // A call made before the tray exists leaves start_settled false, so a later one can still settle
  // the start.
  if (start_settled || ending || !shell || !shell->tray) return;
  start_settled = true;
  // Only a start that runs registers anything with the desktop.
  register_link_handler();
  runtime->spawn(updates::confirm_startup_job(data_dir, updater->config().install));
  host->start_settled();
  if (restore_release) restore_release->send(true);
  follow_sleep();
}

void Companion::frame_painted() {
  // The notice comes with painted frames for as long as the window lives; after the start has
  // settled they cost no more than this test.
  if (start_settled) return;
  // Posted: the toolkit sends the painted frame to the display once the paint event returns.
  // The held work goes once the display has it, and does not compete with putting it on screen.
  app->post(ui::guard(weak_from_this(), [](Companion& self) {
    if (self.start_settled) return;  // a frame painted before this one has released it
    self.app->sync_with_display();
    self.settle_start();
  }));
}

// Has three cases: before the tray exists the wish is only noted, an existing window is shown and
// brought forward, and otherwise a new one is opened at its remembered place.
void Companion::open() {
  if (!shell) return;
  if (!shell->tray) {
    // Asked for (another start) before the tray is made: the window follows the icon.
    shell->open_asked = true;
    return;
  }
  if (shell->window) {
    bool visible = false;
    auto shown = native_ui::update_window(*shell->window, [&](native_ui::NativeUi&, ui::Window& w) {
      w.show();
      w.activate();
      visible = w.visible();
    });
    if (shown) {
      visibility(visible);
      return;
    }
    // The update failed, so the window is gone although its handle was still kept. The old state
    // is cleared and a new window opens below.
    shell->lifecycle.window_closed();
    shell->window.reset();
  }
  std::optional<std::string> primary;
  const std::vector<Screen> screens = screens_of(*app, &primary);
  std::optional<native_ui::WindowPlacement> placement;
  // With nothing remembered, placement stays empty and the choice is left to the window's opening.
  // Mode 1 means maximized, 2 fullscreen, and other values windowed.
  if (auto p = window_memory->opening(screens, primary)) {
    placement = native_ui::WindowPlacement{
        p->display,
        p->mode == 1   ? ui::WindowMode::Maximized
        : p->mode == 2 ? ui::WindowMode::Fullscreen
                       : ui::WindowMode::Windowed,
        ui::Bounds{static_cast<float>(p->bounds.x), static_cast<float>(p->bounds.y),
                   static_cast<float>(p->bounds.width), static_cast<float>(p->bounds.height)}};
  }
  auto opened =
      native_ui::open_window_with_placement(host->snapshot(), host, std::string(kBundleIdentifier),
                                            std::string(kDisplayName), placement, view_services());
  // Not fatal: the tray stays, and open can be asked for again from there.
  if (!opened) {
    log::line("Could not open " + std::string(kDisplayName) + ". Try Open from its tray icon.");
    return;
  }
  bool visible = false;
  auto weak = weak_from_this();
  const native_ui::WindowHandle handle = *opened;
  auto observed = native_ui::update_window(handle, [&](native_ui::NativeUi&, ui::Window& w) {
    // Captured right at opening, so the placement is known even if the window is never moved or
    // resized.
    window_memory->capture(geometry_of(w), screens_of(*app));
    // Must be set before bounds notices come, or the first one would be taken for a move to
    // another display.
    shell->window_display = w.display_id();
    w.on_bounds_changed(
        ui::guard(weak, [](Companion& self, ui::Window& w) { self.bounds_changed(w); }));
    w.on_visibility_changed(
        ui::guard(weak, [](Companion& self, ui::Window& w) { self.visibility(w.visible()); }));
    w.on_frame_painted(ui::guard(weak, [](Companion& self, ui::Window&) { self.frame_painted(); }));
    w.on_close_requested([weak, handle](ui::Window&) {
      // The window goes once the toolkit has finished with this close.
      if (ui::App* current = ui::App::current()) {
        current->post(ui::guard(weak, [handle](Companion& self) { self.close_window(handle); }));
      }
      return true;
    });
    visible = w.visible();
  });
  shell->window = handle;
  shell->lifecycle.window_opened();
  // A window that could not be reached counts as hidden, which lets the start settle instead of
  // waiting for a frame.
  visibility(observed && visible);
  // Comes after shell->window is set, since with_window finds the window there.
  with_window([](ui::Window& w) { w.activate(); });
}

// Follows moves and resizes. On a change of display the size is fitted to the new one if
// constrain_size asks for it, and the resulting geometry is captured in either case.
void Companion::bounds_changed(ui::Window& w) {
  const std::vector<Screen> screens = screens_of(*app);
  const auto display = w.display_id();
  if (shell && display != shell->window_display) {
    // Stored before the resize, so that a bounds notice caused by the resize does not count as
    // another change of display.
    shell->window_display = display;
    if (auto size = WindowMemory::constrain_size(geometry_of(w), screens)) {
      w.resize(ui::Size{static_cast<float>(size->first), static_cast<float>(size->second)});
    }
  }
  window_memory->capture(geometry_of(w), screens);
}

// The common end of a window that was closed and of one that update found gone. It also settles
// the start, since a lost window will paint no first frame.
void Companion::window_lost() {
  if (!shell) return;
  shell->lifecycle.window_closed();
  shell->window.reset();
  host->window_closed();
  settle_start();
}

void Companion::update() {
  if (!shell) return;
  // One snapshot serves the tray, the menus and the window, so they cannot show different states
  // of the model.
  const model::AppModel snapshot = host->snapshot();
  if (shell->tray) shell->tray->set_language(snapshot.preferences.language);
  shell->menu_bar.set_language(snapshot.preferences.language);
  shell->menu_bar.refresh();
  if (!shell->window) return;
  auto replaced = native_ui::update_window(
      *shell->window,
      [&](native_ui::NativeUi& view, ui::Window&) { view.replace_model(snapshot); });
  // A window that cannot take the model no longer exists, so it is treated as closed.
  if (!replaced) window_lost();
}

void Companion::open_settings() {
  app->post(ui::guard(weak_from_this(), [](Companion& self) {
    if (!self.shell) return;
    self.open();
    // open may leave no window, because opening failed or the tray is not made yet; then no page
    // is chosen.
    if (self.shell->window) {
      (void)native_ui::update_window(*self.shell->window, [](native_ui::NativeUi& v, ui::Window&) {
        v.show_page(native_ui::Page::Account);
      });
    }
  }));
}

void Companion::handle(const ShellEvent& event) {
  switch (event.kind) {
    case ShellEvent::Kind::Open:
      open();
      break;
    case ShellEvent::Kind::Quit:
      // Tests hold the UI thread between a quit asked on another thread and the UI thread
      // acting on it, as a busy machine may.
      tray::hold_for_test("CORVANE_TEST_QUIT_HOLD");
      quit_action();
      break;
    case ShellEvent::Kind::CheckForUpdates:
      // A check asked for by the user and an automatic install make the same request; the last
      // argument, true for the automatic one, tells them apart.
      updates::request_update(*runtime, *updater, gate, shell_requests, false);
      break;
    case ShellEvent::Kind::AutomaticInstall:
      updates::request_update(*runtime, *updater, gate, shell_requests, true);
      break;
    case ShellEvent::Kind::SetUpdatePolicy:
      updates::change_policy(*runtime, *updater, event.policy);
      break;
  }
}

void Companion::show_update(const updates::UpdateEvent& event, UpdatePolicy policy) {
  if (!shell) return;
  // Kept even when the tray exists, and emplace replaces the earlier status, so make_tray passes
  // on only the latest.
  shell->update_shown.emplace(event.status, policy);
  if (shell->tray) shell->tray->set_update_state(event.status, policy);
  shell->menu_bar.set_status(event.status);
  shell->menu_bar.set_policy(policy);
  shell->menu_bar.refresh();
  host->set_update_status(event);
}

// Every event asks for the window, with or without a sign-in callback. The callback goes to the
// services first, and the request to open takes the shell's own channel, where it waits its turn
// with the others.
void Companion::on_instance_event(Companion& self, const instance::Event& e) {
  if (e.callback) self.services->auth_callback(e.callback->into_string());
  try_send(*self.shell_tx, ShellRequest::open());
}

// Moves the receivers out of the companion, so it can run only once.
void Companion::start_loops() {
  auto weak = weak_from_this();
  runtime->spawn(ui_loop(std::move(*instance_rx), weak, on_instance_event));
  runtime->spawn(ui_loop(std::move(*shell_rx), weak, on_shell_event));
  std::function<void(std::function<void()>)> post = [](std::function<void()> fn) {
    ui::App::post_to_current(std::move(fn));
  };
  runtime->spawn(
      updates::fan_out(updater->downgrade(), std::move(*update_events), std::move(post),
                       std::make_shared<Displays>(ui::guard(
                           weak, [](Companion& self, const updates::UpdateEvent& event,
                                    UpdatePolicy policy) { self.show_update(event, policy); }))));
  runtime->spawn(ui_loop(std::move(*host_changes), weak, on_model_changed));
}

void Companion::flush_placement() {
  if (auto ok = window_memory->flush(); !ok) log::line("Window placement could not be saved.");
}

void Companion::end_services() {
  auto written = services->shutdown();
  // quit_hook and after_loop both come here, and the flag lets a failure be logged once. A
  // successful shutdown leaves the flag alone, so a failure in the second call would still be
  // told.
  if (written || std::exchange(unsaved, true)) return;
  log::line(kErrorPrefix + unsaved_quit(written.error(), data_dir));
}

void Companion::quit_hook() {
  end_hand_over();
  if (shell) {
    if (shell->window) {
      (void)native_ui::update_window(*shell->window, [&](native_ui::NativeUi&, ui::Window& w) {
        // The last chance to read the geometry while the window exists; it must come before
        // flush_placement, which would otherwise save an older one.
        window_memory->capture(geometry_of(w), screens_of(*app));
      });
    }
    shell->lifecycle.quit();
    host->shutdown();
  }
  flush_placement();
  end_services();
  if (crash) crash->finish();
  if (guard) guard->shutdown();
}

// Repeats the shutdown calls of quit_hook, so the host, the services, the lifecycle, crash and
// guard may each be called twice. It reads no geometry: what was captured earlier is what gets
// flushed.
void Companion::after_loop() {
  end_hand_over();
  if (shell) {
    flush_placement();
    shell->lifecycle.quit();
    host->shutdown();
  }
  end_services();
  // Tests have the toolkit take in here what its display sent meanwhile, as it may while the
  // window and the tray go: a display that has ended is then found from inside the ending.
  if (std::getenv("CORVANE_TEST_ENDING_EVENTS")) app->process_events();
  // Comes before the reset below, because the handle is kept in the shell.
  if (shell && shell->window) (void)native_ui::remove_window(*shell->window);
  shell.reset();  // the tray goes while the toolkit still runs
  sleep_watch.reset();
  appearance_watch.reset();
  if (crash) crash->finish();
  if (guard) guard->shutdown();
}

}  // namespace corvane::shell
