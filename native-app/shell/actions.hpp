#pragma once
// The shell's actions: the names the application menus, the tray and the key bindings dispatch
// to the companion, which binds each to what it does.

#include <utility>

namespace corvane::shell::actions {

inline constexpr char kQuitPreview[] = "native_preview::QuitPreview";
inline constexpr char kClosePreview[] = "native_preview::ClosePreview";
inline constexpr char kAbout[] = "native_menu::About";
inline constexpr char kOpenSettings[] = "native_menu::OpenSettings";
inline constexpr char kCheckForUpdates[] = "native_menu::CheckForUpdates";
inline constexpr char kUpdateBusy[] = "native_menu::UpdateBusy";
inline constexpr char kHide[] = "native_menu::Hide";
inline constexpr char kHideOthers[] = "native_menu::HideOthers";
inline constexpr char kShowAll[] = "native_menu::ShowAll";
inline constexpr char kMinimize[] = "native_menu::Minimize";
inline constexpr char kZoom[] = "native_menu::Zoom";

// Keystroke and action, without key context ("secondary" and "cmd" are Ctrl here).
inline constexpr std::pair<const char*, const char*> kKeyBindings[] = {
    {"secondary-q", kQuitPreview}, {"secondary-w", kClosePreview},
    {"cmd-,", kOpenSettings},      {"cmd-h", kHide},
    {"alt-cmd-h", kHideOthers},    {"cmd-m", kMinimize},
};

}  // namespace corvane::shell::actions
