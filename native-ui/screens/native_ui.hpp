// The root view of a companion window: its own copy of the UI model, the host
// every intent goes to, the sign-in and report fields, the session clock and
// the small window state the screens need. The screens are methods of this
// view; they read the model and hand HostActions to the host, never editing
// the shared model.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/kit/input.hpp"
#include "native-ui/kit/selector.hpp"
#include "native-ui/kit/widgets.hpp"
#include "native-ui/model/host.hpp"
#include "native-ui/model/model.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/session_clock.hpp"
#include "native-ui/screens/titlebar.hpp"
#include "platform/ui/lifetime.hpp"
#include "platform/ui/window.hpp"

namespace corvane::native_ui {

enum class Page : std::uint8_t { Overview = 0, Account = 1 };

// The interface face of every screen; Vietnamese marks and arrows fall back to
// a matching geometric face registered under the same family.
inline constexpr std::string_view kUiFontFamily = "Outfit";
inline constexpr std::string_view kVietnameseFontFamily = "Be Vietnam Pro";
// Vietnamese is set whole in its own face rather than mixing faces inside words.
std::string ui_font_family(model::Language language);
enum class Device : std::uint8_t { HeartRate, WalkingPad };
// The translation key of a device's phase, and of its messages.
std::string_view device_status_key(Device device, model::DevicePhase phase);
std::string_view device_message_key(model::HeartRateMessage message);
std::string_view device_message_key(model::WalkingPadMessage message);

// The glyph of a navigation icon, empty when the icon set lacks it.
std::string navigation_icon(std::string_view name);

// How the game status card reads.
enum class StatusTone : std::uint8_t {
  Playing,
  Paused,
  Ready,
  NotIdentified,
  Connecting,
  StorageAttention
};

// The game status shared by the compact home and the stage hero.
struct GameStatus {
  std::string title;  // translated, or the game's own title
  StatusTone tone = StatusTone::Connecting;
  bool controls_disabled = false;
  std::optional<std::string_view> guidance_key;
};
GameStatus game_status(const model::AppModel& model);

struct ThemeRequest {
  std::uint64_t revision = 0;
  model::ThemePreference theme = model::ThemePreference::System;
  bool dark = false;
};

// Request ids of problem reports, shared by every window of the process.
extern std::atomic<std::uint64_t> NEXT_FEEDBACK_REQUEST_ID;

// Decoded artwork a window shows; lookups return nothing for what it lacks.
class ArtworkSource {
 public:
  virtual ~ArtworkSource() = default;
  virtual std::shared_ptr<const ui::RgbaImage> uri(const model::SharedText& data_uri) const = 0;
  virtual std::shared_ptr<const ui::RgbaImage> rank(std::string_view tier) const = 0;
  virtual std::shared_ptr<const ui::RgbaImage> companion(
      const std::optional<std::string>& content_id,
      const std::optional<std::string>& species) const = 0;
};
// Builds the window's artwork for a model, reusing what the previous one decoded.
using ArtworkReconcile = std::function<std::shared_ptr<const ArtworkSource>(
    const model::AppModel&, std::shared_ptr<const ArtworkSource>)>;

// Signed in: a user with status authenticated, error or offline, or no account service.
bool signed_in(const model::AccountModel& account);
// The dark look: Dark, Light, or the system's for System.
bool dark_look(model::ThemePreference theme, bool system_dark);

// What the view needs besides the model and the host; tests pass virtual time.
struct ViewServices {
  clock::Timebase timebase = clock::Timebase::framework();
  ArtworkReconcile artwork;  // none: no artwork is shown
};

class NativeUi final : public selector::SelectorHost {
 public:
  NativeUi(model::AppModel model, std::shared_ptr<model::Host> host, ui::Window& window,
           ViewServices services = {});
  ~NativeUi() override;
  NativeUi(const NativeUi&) = delete;
  NativeUi& operator=(const NativeUi&) = delete;

  // The window's render entry.
  ui::Element render(ui::Window& window);

  void replace_model(model::AppModel model);
  void navigate(Page page);
  // A page asked for from outside the view (the shell's Settings action). While the introduction
  // is shown it is ignored, unless Continue is saving: then the introduction ends on it.
  void show_page(Page page);
  bool stage_wants_refresh() const;
  void focus_next();
  void focus_previous();
  void open_problem_report();
  void complete_introduction();
  void reveal_feedback();

  // Sign-in handlers.
  void submit_email();
  void submit_otp();
  bool dispatch_otp(std::string email, std::string code);
  void submit_recovery();
  bool dispatch_recovery(std::string_view code);
  void cancel_sign_in();
  void submit_feedback();

  // Selectors.
  void toggle_selector(selector::SelectorKind kind, ui::Window& window) override;
  void selector_trigger_key(selector::SelectorKind kind, ui::KeyDownEvent& event,
                            ui::Window& window) override;
  void choose_selector_option(selector::SelectorKind kind, std::size_t index,
                              ui::Window& window) override;
  void selector_left_view(selector::SelectorKind kind, ui::Window& window) override;
  void selector_menu_key(ui::KeyDownEvent& event);

  // A button on the view itself: click, Activate and the accessibility press run action.
  ui::Element local_button(std::string id, std::string label, ButtonStyle style, bool disabled,
                           int tab_index, bool dark, std::function<void(NativeUi&)> action);

  // Screens.
  ui::Element render_introduction();
  ui::Element render_sign_in();
  ui::Element render_account();
  ui::Element render_heart_rate_settings();
  ui::Element render_walking_pad_settings();
  ui::Element render_preferences();
  ui::Element render_feedback();
  ui::Element render_selector_popup();
  ui::Element render_home();
  ui::Element render_game_status();
  ui::Element render_stage(float width, float height);
  ui::Element render_stage_hero(float width, float height);
  ui::Element render_stage_week(bool compact);
  ui::Element render_stage_standings();
  ui::Element render_stage_sessions();
  ui::Element render_stage_day(std::uint64_t index, const model::WeekActivity& day, bool compact,
                               float label_width, float total_width);
  ui::Element render_stage_session(const model::GameSession& session);
  ui::Element render_stage_standing(const model::LeaderboardEntry& entry, std::uint8_t metric);
  ui::Element render_stage_instrument(std::string id, std::string label, std::string status,
                                      std::optional<std::string> value);
  ui::Element stage_retry(std::string id, std::string subject);

  std::string heart_rate_device_name(const model::HeartRateDevice& device) const;
  std::string walking_pad_device_name(const model::WalkingPadDevice& device) const;

  // State, for the window openers, the shell and tests.
  const model::AppModel& model() const { return model_; }
  Page page() const { return page_; }
  titlebar::WindowChrome chrome() const { return chrome_; }
  void set_chrome(titlebar::WindowChrome chrome) { chrome_ = chrome; }
  bool introduction_pending() const { return introduction_pending_; }
  std::optional<Page> deferred_page() const { return deferred_page_; }
  std::optional<selector::SelectorKind> open_selector() const { return selector_.open; }
  std::size_t selector_highlight() const { return selector_.highlighted; }
  const std::optional<ThemeRequest>& theme_request() const { return theme_request_; }
  const std::optional<std::pair<std::string, std::uint64_t>>& pending_feedback() const {
    return pending_feedback_;
  }
  const clock::SessionClock& session_clock() const { return *clock_; }
  bool clock_active() const;
  bool dark() const;
  model::Language language() const { return model_.preferences.language; }
  input::TextField& email_field() { return *email_field_; }
  input::TextField& code_field() { return *code_field_; }
  input::TextField& browser_code_field() { return *browser_code_field_; }
  input::TextField& feedback_field() { return *feedback_field_; }
  const ui::ScrollHandle& scroll() const { return scroll_; }

 private:
  std::string t(std::string_view key) const;
  std::string t(std::string_view key,
                std::initializer_list<std::pair<std::string_view, std::string_view>> params) const;
  ui::Color c(resources::PaletteName name) const;
  void notify();
  void notify_next_frame();
  void sync_session_clock();
  void apply_appearance();
  void update_fields(const model::AppModel* old);
  void send_stage_refresh();
  void close_selector();
  void close_popup_to_trigger();
  void open_selector_for(selector::SelectorKind kind);
  std::size_t selector_current(selector::SelectorKind kind) const;
  std::vector<selector::SelectorOption> selector_options(selector::SelectorKind kind) const;
  void on_active_changed();
  void on_appearance_changed();
  void on_visibility_changed();
  void on_focus_changed();
  ui::Element render_header();
  ui::Element drag_area(std::string id);
  ui::Element report_button(float size, float font, resources::PaletteName edge, bool margin);

  model::AppModel model_;
  std::shared_ptr<model::Host> host_;
  ui::Window& window_;
  ViewServices services_;
  std::unique_ptr<input::TextField> email_field_, code_field_, browser_code_field_, feedback_field_;
  std::unique_ptr<clock::SessionClock> clock_;
  ui::ScrollHandle scroll_;
  ui::ScrollAnchor feedback_anchor_, cancel_anchor_;
  ui::FocusHandle cancel_focus_;
  selector::SelectorFocus selector_focus_;
  selector::SelectorState selector_;
  std::optional<ThemeRequest> theme_request_;
  std::uint64_t theme_revision_seen_ = 0;
  std::optional<std::pair<std::string, std::uint64_t>> pending_feedback_;
  std::optional<std::string> stage_identity_, refreshed_identity_;
  std::optional<clock::Instant> last_stage_refresh_;
  bool workouts_unavailable_seen_ = false;
  Page page_ = Page::Overview;
  std::optional<Page> deferred_page_;
  bool introduction_pending_ = false;
  bool feedback_focus_requested_ = false;
  bool window_visible_ = true;
  bool system_dark_ = false;
  bool feedback_focused_ = false, cancel_focused_ = false;
  float scale_factor_ = 1.0f;
  titlebar::WindowChrome chrome_ = titlebar::WindowChrome::Transparent;
  std::shared_ptr<const ArtworkSource> artwork_;
  // Last, so it ends first: callbacks made with ui::guard go quiet before anything else goes.
  ui::Lifetime<NativeUi> lifetime_{this};
};

}  // namespace corvane::native_ui
