#pragma once
// The UI application: one per process, on the main thread. It owns the toolkit,
// the key bindings, registered fonts, the clipboard, the UI-thread executor and
// timers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/keys.hpp"
#include "platform/ui/style.hpp"

namespace corvane::ui {

struct DisplayInfo {
  // Stable across runs: a digest of the screen's manufacturer, model, serial number and name,
  // in the lowercase hyphenated form of a UUID.
  std::string id;
  Bounds bounds;
  Bounds visible_bounds;
  bool primary = false;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Nothing when the clipboard holds no text.
  virtual std::optional<std::string> read_text() = 0;
  virtual void write_text(const std::string& text) = 0;
};

// How the toolkit's own dialogs (the refusal window) mark the control that has the keyboard
// focus, as the companion's windows mark theirs: a ring of `light` on a light window, of `dark`
// on a dark one, `width` pixels wide with corners of `radius` pixels.
struct FocusRing {
  Color light, dark;
  float width = 2;
  float radius = 8;
};

// The colours of the toolkit's own dialogs (the refusal window, About) under a dark scheme, so
// that they look as the companion's dark windows do; under a light one they keep the toolkit's.
struct DialogColors {
  Color window, text, button, border, highlight, highlighted_text;
};

// A pending timer; cancelled when dropped.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
  Timer(Timer&&) = default;
  Timer& operator=(Timer&&) = default;
  ~Timer() { cancel(); }
  void cancel() {
    if (alive_) *alive_ = false;
    alive_.reset();
  }
  // Keeps the timer running after this handle is dropped.
  void detach() { alive_.reset(); }

 private:
  std::shared_ptr<bool> alive_;
};

// True on the thread the toolkit runs on, and before it starts.
bool on_ui_thread();
// Stops a debug build when called off the UI thread; nothing in a release build.
#ifdef NDEBUG
inline void assert_ui_thread(const char*) {}
#else
void assert_ui_thread(const char* where);
#endif

class App {
 public:
  // `platforms`, where given, are the toolkit's platforms to try in place of those
  // QT_QPA_PLATFORM names (ui::reachable_platforms answers them); the environment is left as it is.
  App(int& argc, char** argv, std::string_view platforms = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The App that exists now, for the UI thread (a debug build stops when another thread asks);
  // other threads post through post_to_current.
  static App* current();
  // Runs fn on the UI thread of the App that exists now; safe from any thread, as the App goes
  // too. False where there is none (any more): fn is dropped.
  static bool post_to_current(std::function<void()> fn);

  Keymap& keymap() { return keymap_; }
  // Installs bindings; a keystroke that does not parse is refused whole.
  std::expected<void, std::string> bind_keys(
      const std::vector<std::tuple<std::string, std::string, std::string>>&
          keystroke_action_context);

  // Registers font files (TTF/OTF bytes) with the text system, all or none. The text system
  // reads the bytes where they are, so they must last as long as the process (embedded data).
  std::expected<void, std::string> register_fonts(
      const std::vector<std::span<const std::uint8_t>>& fonts);
  static std::vector<std::string> font_families();
  // Prepares the text system on a thread of its own, for a window about to open: reads the
  // desktop's font configuration while the start goes on and, once the App exists, registers
  // `fonts` (as register_fonts would) and lists the desktop's fonts. The toolkit's first text
  // then finds them ready instead of preparing them while the window waits. register_fonts
  // waits for the preparation and answers for the fonts it registered; so does the App's end.
  static void prepare_fonts(std::vector<std::span<const std::uint8_t>> fonts = {});
  // Characters a family lacks are drawn from the fallback family before any
  // face the system would pick.
  static void add_font_fallback(const std::string& family, const std::string& fallback);

  // Runs fn on the UI thread; safe to call from any thread.
  void post(std::function<void()> fn);
  // Runs fn on the UI thread after the delay, unless the returned timer is dropped first.
  Timer after(std::chrono::milliseconds delay, std::function<void()> fn);

  void run();
  // Ends run(), and closes the refusal window (show_refusal) when one is open.
  void quit();
  // Handles pending events and posted work without blocking.
  void process_events();
  // Returns once the display server has handled everything sent to it so far, the frames
  // drawn until now included (one X round trip); at once where no display server is used.
  // Handles no events.
  void sync_with_display();

  // The monotonic clock animations read, in milliseconds; tests replace it.
  std::int64_t now_ms() const;
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  bool reduce_motion() const { return reduce_motion_; }
  // The desktop's dark preference where the desktop states one; windows otherwise read the
  // toolkit's palette. A change reaches every window's appearance observers.
  void set_system_dark(std::optional<bool> dark);
  std::optional<bool> system_dark() const { return system_dark_; }
  void set_reduce_motion(bool v) { reduce_motion_ = v; }

  Clipboard& clipboard();
  void set_clipboard(std::unique_ptr<Clipboard> clipboard) { clipboard_ = std::move(clipboard); }

  std::vector<DisplayInfo> displays() const;

  // The application's identity on the desktop: the name of its launcher entry (without
  // ".desktop"), which its windows carry as their class, and its display name.
  void set_identity(const std::string& desktop_file_id, const std::string& display_name);
  // Runs fn when the application is about to quit, whatever asked for it.
  void on_quit(std::function<void()> fn);
  // Runs fn as soon as the toolkit is asked to quit (quit(), a quit the toolkit makes itself),
  // before its loop has ended.
  void on_quit_asked(std::function<void()> fn);
  // Application-wide action handlers, run when no element on the focus path handles the action.
  void on_action(std::string name, std::function<void()> fn);
  bool dispatch_global_action(std::string_view name);
  // A small About window (title, text and an optional RGBA icon of `icon_width` pixels a row),
  // not modal; showing it again raises the one already open. Ctrl+W closes it. It is dark or
  // light as `dark` says, else as the desktop's scheme (set_system_dark) is.
  void show_about(const std::string& title, const std::string& text,
                  const std::vector<std::uint8_t>& icon_rgba = {}, int icon_width = 0,
                  std::optional<bool> dark = std::nullopt);
  // The About window while it is open: its title and text (tests and diagnostics).
  std::optional<std::pair<std::string, std::string>> about_shown() const;
  // Closes the About window when it is the active window; true when it did.
  bool close_active_about();
  // A small warning window for a start that cannot go on and must say why where the person
  // looks (a program started from the desktop's menu has no terminal): `text`, then `note`
  // under it. Returns once it is closed (by the person, by quit() or by close_refusal()); its
  // text can be selected and copied. Escape, Ctrl+W and Ctrl+Q close it, as they close the
  // companion's windows. It follows the desktop's scheme (set_system_dark) while it is open.
  // The control with the keyboard focus is marked by the ring set_focus_ring gave (the
  // palette's highlight colour before that), from the keyboard's first move in it on.
  void show_refusal(const std::string& title, const std::string& text, const std::string& note);
  // Brings the refusal window, while it is open, to the front: un-minimised, raised and
  // activated (the window manager decides whether it gets the focus).
  void raise_refusal();
  // Closes the refusal window, while it is open, without ending run() or the application.
  void close_refusal();
  // The focus mark of the windows shown after this call.
  void set_focus_ring(FocusRing ring) { focus_ring_ = ring; }
  // The colours of the dialogs shown dark from this call on; without them every dialog keeps
  // the toolkit's palette.
  void set_dark_dialogs(DialogColors colors);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Keymap keymap_;
  std::function<std::int64_t()> clock_;
  bool reduce_motion_ = false;
  std::optional<bool> system_dark_;
  std::optional<FocusRing> focus_ring_;
  std::optional<DialogColors> dark_dialogs_;
  std::unique_ptr<Clipboard> clipboard_;
  std::vector<std::pair<std::string, std::function<void()>>> actions_;
};

}  // namespace corvane::ui
