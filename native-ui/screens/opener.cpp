#include "native-ui/screens/opener.hpp"

#include <map>
#include <utility>

#include "native-ui/kit/init.hpp"
#include "platform/ui/app.hpp"

namespace corvane::native_ui {
namespace {

struct OpenWindow {
  // The window goes first: its teardown may still run observers the view installed.
  std::unique_ptr<NativeUi> view;
  std::unique_ptr<ui::Window> window;
  ~OpenWindow() {
    window.reset();
    view.reset();
  }
};

// Windows live on the UI thread only; every use of the registry goes through here.
std::map<std::uint64_t, std::unique_ptr<OpenWindow>>& registry() {
  ui::assert_ui_thread("the window registry");
  static std::map<std::uint64_t, std::unique_ptr<OpenWindow>> windows;
  return windows;
}
std::uint64_t g_next_id = 1;

const char* kGone = "The window is no longer open.";

}  // namespace

WindowFactory default_window_factory() {
  return
      [](ui::WindowOptions options,
         ui::Window::RenderFn render) -> std::expected<std::unique_ptr<ui::Window>, std::string> {
        if (!ui::App::current()) return std::unexpected("the UI application is not running");
        return std::make_unique<ui::Window>(std::move(options), std::move(render));
      };
}

ui::WindowOptions companion_window_options(const std::string& app_id, titlebar::WindowChrome chrome,
                                           const std::optional<WindowPlacement>& placement) {
  ui::WindowOptions o;
  o.app_id = app_id;
  o.min_size = kMinimumWindowSize;
  o.default_size = kMinimumWindowSize;
  o.show = true;
  o.transparent_titlebar = chrome == titlebar::WindowChrome::Transparent;
  if (placement) {
    o.bounds = placement->frame;
    o.mode = placement->mode;
    o.display_id = placement->display_id;
  }
  return o;
}

std::expected<WindowHandle, std::string> open_companion_window_at(
    model::AppModel model, std::shared_ptr<model::Host> host, const std::string& app_id,
    const std::string& title, titlebar::WindowChrome chrome,
    const std::optional<WindowPlacement>& placement, ViewServices services,
    const WindowFactory& factory) {
  // Every text the view lays out is measured in the companion's fonts.
  if (ui::App* app = ui::App::current()) register_fonts(*app);
  auto slot = std::make_shared<NativeUi*>(nullptr);
  ui::Window::RenderFn render = [slot](ui::Window& w) {
    return *slot ? (*slot)->render(w) : ui::div();
  };
  // Shown once its view is there, so that what the desktop shows of it first is the view's own
  // backdrop, never a window with nothing in it yet.
  ui::WindowOptions options = companion_window_options(app_id, chrome, placement);
  const bool shown = std::exchange(options.show, false);
  const ui::WindowMode mode = options.mode;
  auto created = factory(std::move(options), std::move(render));
  if (!created) return std::unexpected("Could not open Corvane Molvend: " + created.error());
  auto entry = std::make_unique<OpenWindow>();
  entry->window = std::move(*created);
  entry->window->set_title(title);
  entry->view = std::make_unique<NativeUi>(std::move(model), std::move(host), *entry->window,
                                           std::move(services));
  // This toolkit draws no content under the system title bar: whatever was
  // asked, the window has a standard one, and the view records that.
  entry->view->set_chrome(titlebar::WindowChrome::Standard);
  *slot = entry->view.get();
  entry->window->refresh();
  if (shown) entry->window->set_mode(mode);
  WindowHandle handle{g_next_id++};
  registry().emplace(handle.id, std::move(entry));
  return handle;
}

std::expected<WindowHandle, std::string> open_window_with_placement(
    model::AppModel model, std::shared_ptr<model::Host> host, const std::string& app_id,
    const std::string& title, const std::optional<WindowPlacement>& placement,
    ViewServices services, const WindowFactory& factory) {
  model::AppModel kept = model;
  auto first =
      open_companion_window_at(std::move(model), host, app_id, title,
                               titlebar::WindowChrome::Transparent, placement, services, factory);
  if (!first) return first;
  // Whichever chrome the window really has is kept; only a window whose view
  // cannot be read back is replaced by a plain one.
  if (window_chrome(*first)) return first;
  auto second = open_companion_window_at(std::move(kept), std::move(host), app_id, title,
                                         titlebar::WindowChrome::Standard, placement,
                                         std::move(services), factory);
  (void)remove_window(*first);
  return second;
}

std::expected<titlebar::WindowChrome, std::string> window_chrome(WindowHandle handle) {
  auto it = registry().find(handle.id);
  if (it == registry().end() || !it->second->view) return std::unexpected(kGone);
  return it->second->view->chrome();
}

std::expected<void, std::string> update_window(
    WindowHandle handle, const std::function<void(NativeUi&, ui::Window&)>& operation) {
  auto it = registry().find(handle.id);
  if (it == registry().end() || !it->second->view) return std::unexpected(kGone);
  operation(*it->second->view, *it->second->window);
  return {};
}

std::expected<void, std::string> remove_window(WindowHandle handle) {
  auto it = registry().find(handle.id);
  if (it == registry().end()) return std::unexpected(kGone);
  auto entry = std::move(it->second);
  registry().erase(it);
  entry->window->hide();
  return {};
}

ui::Window* window_of(WindowHandle handle) {
  auto it = registry().find(handle.id);
  return it == registry().end() ? nullptr : it->second->window.get();
}

std::size_t open_window_count() {
  return registry().size();
}

}  // namespace corvane::native_ui
