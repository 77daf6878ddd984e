#include "platform/ui/display_reach.hpp"

#include <QDir>
#include <QLibraryInfo>
#include <xcb/xcb.h>

#include <cstdlib>
#include <ranges>
#include <string_view>

namespace corvane::ui {
namespace {

// Whether the toolkit has its Wayland platform; without it, a Wayland session is reached
// through XWayland's X display like any other.
bool wayland_platform_installed() {
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
  return !platforms.entryList({"libqwayland*"}, QDir::Files).isEmpty();
}

}  // namespace

bool display_reachable() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (const char* named = std::getenv("QT_QPA_PLATFORM"); named && *named) {
    // Platforms the toolkit tries in turn, each with its options after a colon.
    for (const auto entry : std::views::split(std::string_view(named), ';')) {
      const std::string_view platform(entry.begin(), entry.end());
      if (platform.substr(0, platform.find(':')) != "xcb") return true;
    }
  } else if (set("WAYLAND_DISPLAY") && wayland_platform_installed()) {
    return true;  // a Wayland session, the toolkit's to judge
  }
  if (!set("DISPLAY")) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool connected = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return connected;
}

}  // namespace corvane::ui
