#pragma once
// A status-bar tray icon with its menu: a StatusNotifierItem on desktops that host one (KDE,
// Xfce, Cinnamon, GNOME with its AppIndicator extension), through the toolkit's system tray.
//
//   std::vector<ui::TrayItem> menu = {ui::TrayItem::action("open", "Open")};
//   auto tray = ui::Tray::create("corvane-desktop", "Corvane Molvend", icon, menu,
//                                [](std::string_view id) { ... });   // on the UI thread
//   (*tray)->set_label("open", "Abrir");

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

struct TrayItem {
  enum class Kind : std::uint8_t { Action, Check, Submenu };
  Kind kind = Kind::Action;
  std::string id;  // what the choice handler receives; empty for a submenu
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayItem> children;  // a submenu's items

  static TrayItem action(std::string id, std::string label, bool enabled = true) {
    return {Kind::Action, std::move(id), std::move(label), enabled, false, {}};
  }
  static TrayItem check(std::string id, std::string label, bool checked) {
    return {Kind::Check, std::move(id), std::move(label), true, checked, {}};
  }
  static TrayItem submenu(std::string label, std::vector<TrayItem> children) {
    return {Kind::Submenu, {}, std::move(label), true, false, std::move(children)};
  }
};

// 8-bit RGBA pixels, row by row.
struct TrayIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool mask = true;  // drawn in the panel's own colour where the desktop supports it
  // A symbolic icon ("…-symbolic") installed in the icon theme every desktop's theme falls back
  // to (hicolor/symbolic/apps/<name>.svg under a data directory): while it is there the panel is
  // handed its name and draws it in its own text colour, whatever the desktop's colour scheme.
  // The pixels stand in where it is not installed and for panels that take no name.
  std::string theme_name;
};

class Tray {
 public:
  // Whether the toolkit can put the icon in an XEmbed tray: on X11 alone. Needs the App.
  static bool xembed();
  // Fails when the icon or menu cannot be built. The caller has asked the desktop whether it
  // shows a tray (desktop::TrayHostQuestion), just before: making the icon asks the panel's
  // StatusNotifierWatcher on the session bus and waits for its replies, as the toolkit does, and
  // the toolkit keeps its first answer for the life of the process. A left click on the icon
  // (the panel's Activate) chooses the item `primary` when one is given; a middle click does
  // nothing.
  static std::expected<std::unique_ptr<Tray>, std::string> create(
      const std::string& id, const std::string& tooltip, const TrayIcon& icon,
      const std::vector<TrayItem>& menu, std::function<void(std::string_view id)> on_choice,
      std::string primary = {});
  ~Tray();

  // Replaces the icon's pixels (the panel redraws it).
  std::expected<void, std::string> set_icon(const TrayIcon& icon);
  // The icon as the desktop receives it now, 8-bit RGBA (tests and diagnostics).
  TrayIcon icon() const;

  void set_label(std::string_view id, const std::string& label);
  void set_enabled(std::string_view id, bool enabled);
  void set_checked(std::string_view id, bool checked);
  // Labels and states as the menu holds them now (tests and diagnostics).
  std::vector<TrayItem> items() const;
  // Runs the handler as a choice of the item would.
  void choose(std::string_view id);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ui
