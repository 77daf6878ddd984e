// Opening the companion's main window, with a NativeUi as its root view, and
// reaching that view afterwards through the window's handle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native-ui/screens/native_ui.hpp"

namespace corvane::native_ui {

// Where a window opens: the display it was last on, its mode and frame.
struct WindowPlacement {
  std::string display_id;
  ui::WindowMode mode = ui::WindowMode::Windowed;
  ui::Bounds frame;
};

inline constexpr ui::Size kMinimumWindowSize{420, 500};

// An open companion window: ids are never reused within a process.
struct WindowHandle {
  std::uint64_t id = 0;
  bool operator==(const WindowHandle&) const = default;
};

// Creates the platform window; fails with the toolkit's own words. Tests
// replace it to refuse.
using WindowFactory = std::function<std::expected<std::unique_ptr<ui::Window>, std::string>(
    ui::WindowOptions, ui::Window::RenderFn)>;
WindowFactory default_window_factory();

// The window options for a placement, or 420 x 500 centred on the main display.
ui::WindowOptions companion_window_options(const std::string& app_id, titlebar::WindowChrome chrome,
                                           const std::optional<WindowPlacement>& placement);

std::expected<WindowHandle, std::string> open_companion_window_at(
    model::AppModel model, std::shared_ptr<model::Host> host, const std::string& app_id,
    const std::string& title, titlebar::WindowChrome chrome,
    const std::optional<WindowPlacement>& placement, ViewServices services = {},
    const WindowFactory& factory = default_window_factory());

std::expected<WindowHandle, std::string> open_window_with_placement(
    model::AppModel model, std::shared_ptr<model::Host> host, const std::string& app_id,
    const std::string& title, const std::optional<WindowPlacement>& placement,
    ViewServices services = {}, const WindowFactory& factory = default_window_factory());

std::expected<titlebar::WindowChrome, std::string> window_chrome(WindowHandle handle);
std::expected<void, std::string> update_window(
    WindowHandle handle, const std::function<void(NativeUi&, ui::Window&)>& operation);
// Closes and forgets the window; an error when it is already gone.
std::expected<void, std::string> remove_window(WindowHandle handle);
// The window of an open handle, or null.
ui::Window* window_of(WindowHandle handle);
std::size_t open_window_count();

}  // namespace corvane::native_ui
