#pragma once
// The companion's tray icon: Open, the Updates submenu (with a release configuration) and Quit.
// Choices become ShellEvents; the shell relabels the menu for the language and the updater.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native-app/shell/shell_event.hpp"
#include "native-app/updates/status.hpp"
#include "native-ui/model/language.hpp"

namespace corvane::ui {
class Tray;
}

namespace corvane::shell::tray {

inline constexpr char kOpen[] = "native-open";
inline constexpr char kAbout[] = "native-about";
inline constexpr char kCheck[] = "native-update-check";
inline constexpr char kManual[] = "native-update-manual";
inline constexpr char kAskFirst[] = "native-update-ask";
inline constexpr char kAutomatic[] = "native-update-auto";
inline constexpr char kNever[] = "native-update-never";
inline constexpr char kQuit[] = "native-quit";
inline constexpr char kIconId[] = "corvane-desktop";
// The glyph in the icon theme, where the install puts it (hicolor/symbolic/apps): panels draw it
// in their own text colour, so it reads on a dark panel under a light scheme too.
inline constexpr char kSymbolicIcon[] = "rid.eradovaruriror.ozodizu-symbolic";
inline constexpr char kRefusal[] = " could not create its tray icon; refusing to run invisibly.";

// (open label, quit label).
std::pair<std::string, std::string> menu_labels(std::string_view display_name,
                                                model::Language language);
// The About item's label ("About {{name}}").
std::string about_label(std::string_view display_name, model::Language language);
// The update item's text and whether it may be chosen, for the statuses that show one.
std::optional<std::pair<std::string, bool>> update_item(const updates::Status& status,
                                                        model::Language language);
// The shell event a menu choice sends; none for an unknown item. Quit is forced. About runs the
// application's About action on the UI thread, as the menu bar's item does.
void handle_choice(const ShellSender& sender, std::string_view id);

// Tests hold the UI thread at a step of its own, as a busy machine may: `variable` names a FIFO,
// read to its end first. Nothing where the variable is not set.
void hold_for_test(const char* variable);

// The decoded embedded icon, 8-bit RGBA.
struct Pixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::expected<Pixels, std::string> decode_icon(std::span<const std::uint8_t> png);
// The embedded glyph as a panel of the given scheme shows it: black on a light panel, white on
// a dark one (the desktop does not invert a template image as macOS does). A panel that finds
// kSymbolicIcon in the icon theme draws that instead, in its own colour.
std::expected<Pixels, std::string> icon_for(bool dark);

class Tray {
 public:
  static std::expected<std::unique_ptr<Tray>, std::string> create(
      ShellSender sender, std::string_view app_id, std::string display_name,
      model::Language language, bool updates_configured, UpdatePolicy policy, bool dark = false);
  ~Tray();

  void set_language(model::Language language);
  // Follows the desktop's colour scheme.
  void set_dark(bool dark);
  void set_update_state(const updates::Status& status, UpdatePolicy policy);
  void refresh_update_status();
  ui::Tray& icon() { return *icon_; }

 private:
  Tray() = default;
  std::unique_ptr<ui::Tray> icon_;
  updates::Status status_ = updates::Status::idle();
  std::string app_name_;
  bool updates_configured_ = false;
  model::Language language_ = model::Language::English;
  bool dark_ = false;
  UpdatePolicy policy_ = UpdatePolicy::Automatic;
};

}  // namespace corvane::shell::tray
