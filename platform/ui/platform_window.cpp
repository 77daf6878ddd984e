// The window as the desktop sees it: creating and tearing it down, its geometry,
// appearance, title, visibility, modes and display, its observers and its keyed
// animations.

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/ui/app.hpp"
#include "platform/ui/display_key.hpp"
#include "platform/ui/to_qt.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {

// ---- window --------------------------------------------------------------

Window::Window(WindowOptions options, RenderFn render) : impl_(std::make_unique<Impl>()) {
  assert_ui_thread("Window::Window");
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->render = std::move(render);
  auto canvas = detail::make_canvas(*impl_);
  const auto& o = impl_->options;
  canvas->setWindowTitle(detail::qstring(o.title));
  canvas->setMinimumSize(static_cast<int>(o.min_size.width), static_cast<int>(o.min_size.height));
  QScreen* screen = QGuiApplication::primaryScreen();
  if (o.display_id) {
    for (QScreen* s : QGuiApplication::screens()) {
      if (detail::display_key(s) == *o.display_id) screen = s;
    }
  }
  if (o.bounds) {
    canvas->setGeometry(static_cast<int>(o.bounds->x), static_cast<int>(o.bounds->y),
                        static_cast<int>(o.bounds->width), static_cast<int>(o.bounds->height));
  } else {
    QSize size(static_cast<int>(o.default_size.width), static_cast<int>(o.default_size.height));
    canvas->resize(size);
    if (screen) {
      QRect avail = screen->availableGeometry();
      canvas->move(avail.center() - QPoint(size.width() / 2, size.height() / 2));
    }
  }
  if (!o.app_id.empty()) canvas->setProperty("_corvane_app_id", detail::qstring(o.app_id));
  impl_->widget = std::move(canvas);
  if (o.show) {
    if (o.mode == WindowMode::Maximized)
      impl_->widget->showMaximized();
    else if (o.mode == WindowMode::Fullscreen)
      impl_->widget->showFullScreen();
    else
      impl_->widget->show();
  }
}

Window::~Window() {
  lifetime_.end();
  // The widget goes first, while everything its last events touch still
  // exists; observers are dropped so none runs during the teardown.
  impl_->bounds_obs.clear();
  impl_->active_obs.clear();
  impl_->visibility_obs.clear();
  impl_->appearance_obs.clear();
  impl_->focus_obs.clear();
  impl_->painted_obs.clear();
  impl_->close_requested = nullptr;
  impl_->widget.reset();
}

// ---- geometry, appearance, platform window -------------------------------

Size Window::size() const {
  QSize s = impl_->widget->size();
  return {static_cast<float>(s.width()), static_cast<float>(s.height())};
}

void Window::resize(Size size) {
  impl_->widget->resize(static_cast<int>(size.width), static_cast<int>(size.height));
  refresh();
}

Bounds Window::bounds() const {
  QRect g = impl_->widget->geometry();
  return {static_cast<float>(g.x()), static_cast<float>(g.y()), static_cast<float>(g.width()),
          static_cast<float>(g.height())};
}

float Window::scale_factor() const {
  return static_cast<float>(impl_->widget->devicePixelRatioF());
}
Point Window::mouse_position() const {
  return impl_->mouse;
}
Modifiers Window::modifiers() const {
  return impl_->mods;
}

void Window::set_appearance(Appearance appearance) {
  if (impl_->appearance == appearance) return;
  impl_->appearance = appearance;
  refresh();
  for (auto& fn : std::vector(impl_->appearance_obs)) fn(*this);
}

Appearance Window::appearance() const {
  return impl_->appearance;
}

bool Window::system_dark() const {
  if (const App* app = App::current(); app && app->system_dark()) return *app->system_dark();
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool Window::dark() const {
  switch (impl_->appearance) {
    case Appearance::Light:
      return false;
    case Appearance::Dark:
      return true;
    case Appearance::System:
      return system_dark();
  }
  return false;
}

void Window::set_title(const std::string& title) {
  impl_->widget->setWindowTitle(detail::qstring(title));
}
std::string Window::title() const {
  return impl_->widget->windowTitle().toStdString();
}
void Window::set_min_size(Size size) {
  impl_->widget->setMinimumSize(static_cast<int>(size.width), static_cast<int>(size.height));
}
void Window::show() {
  impl_->widget->show();
}
void Window::hide() {
  impl_->widget->hide();
}
void Window::close() {
  impl_->widget->close();
}
bool Window::visible() const {
  return impl_->widget->isVisible();
}
bool Window::active() const {
  return impl_->widget->isActiveWindow();
}
void Window::activate() {
  QWidget* widget = impl_->widget.get();
  // A minimised window comes back first, as it was before (maximised or not): raising and
  // activating a window the desktop has minimised shows nothing.
  if (widget->windowState() & Qt::WindowMinimized) {
    widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
    widget->show();
  }
  widget->raise();
  widget->activateWindow();
}

WindowMode Window::mode() const {
  auto s = impl_->widget->windowState();
  if (s & Qt::WindowFullScreen) return WindowMode::Fullscreen;
  if (s & Qt::WindowMaximized) return WindowMode::Maximized;
  return WindowMode::Windowed;
}

void Window::set_mode(WindowMode mode) {
  switch (mode) {
    case WindowMode::Windowed:
      impl_->widget->showNormal();
      break;
    case WindowMode::Maximized:
      impl_->widget->showMaximized();
      break;
    case WindowMode::Fullscreen:
      impl_->widget->showFullScreen();
      break;
  }
}

std::optional<std::string> Window::display_id() const {
  QScreen* s = impl_->widget->screen();
  if (!s) return std::nullopt;
  return detail::display_key(s);
}

Bounds Window::restore_bounds() const {
  QRect g = impl_->widget->normalGeometry();
  if (!g.isValid()) g = impl_->widget->geometry();
  return {static_cast<float>(g.x()), static_cast<float>(g.y()), static_cast<float>(g.width()),
          static_cast<float>(g.height())};
}

void Window::minimize() {
  impl_->widget->showMinimized();
}

void Window::move_on_drag(Point press) {
  impl_->move_from = press;
}

void Window::Impl::start_move() {
  move_from.reset();
  moving = true;
  ++moves_asked;
  if (QWindow* w = widget->windowHandle()) w->startSystemMove();
}

void Window::Impl::end_move() {
  if (!std::exchange(moving, false)) return;
  // On X11 the window manager takes the pointer only once it has read the request: a release
  // that came before that reached the window instead, and the window manager would otherwise
  // move the window with the pointer until the next click. _NET_WM_MOVERESIZE_CANCEL ends such a
  // move, and is ignored where none runs.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  QWindow* window = widget->windowHandle();
  if (!connection || !window) return;
  static constexpr std::string_view kMoveResize = "_NET_WM_MOVERESIZE";
  auto* atom = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(kMoveResize.size()),
                      kMoveResize.data()),
      nullptr);
  const auto id = static_cast<xcb_window_t>(window->winId());
  auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
  if (atom && tree) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atom->atom;
    message.data.data32[2] = 11;  // _NET_WM_MOVERESIZE_CANCEL
    message.data.data32[3] = 1;   // the left button
    message.data.data32[4] = 1;   // asked by the application
    xcb_send_event(connection, 0, tree->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
  }
  std::free(tree);
  std::free(atom);
}

void Window::titlebar_double_click() {
  set_mode(mode() == WindowMode::Maximized ? WindowMode::Windowed : WindowMode::Maximized);
}

void Window::on_bounds_changed(std::function<void(Window&)> fn) {
  impl_->bounds_obs.push_back(std::move(fn));
}
void Window::on_active_changed(std::function<void(Window&)> fn) {
  impl_->active_obs.push_back(std::move(fn));
}
void Window::on_visibility_changed(std::function<void(Window&)> fn) {
  impl_->visibility_obs.push_back(std::move(fn));
}
void Window::on_appearance_changed(std::function<void(Window&)> fn) {
  impl_->appearance_obs.push_back(std::move(fn));
}
void Window::on_focus_changed(std::function<void(Window&)> fn) {
  impl_->focus_obs.push_back(std::move(fn));
}
void Window::on_frame_painted(std::function<void(Window&)> fn) {
  impl_->painted_obs.push_back(std::move(fn));
}
void Window::on_close_requested(std::function<bool(Window&)> fn) {
  impl_->close_requested = std::move(fn);
}

float Window::animation(const std::string& key, int duration_ms) {
  App* app = App::current();
  if (!app || app->reduce_motion() || duration_ms <= 0) return 1.0f;
  auto now = app->now_ms();
  auto [it, fresh] = impl_->animations.try_emplace(key, now);
  float p = std::clamp(static_cast<float>(now - it->second) / static_cast<float>(duration_ms), 0.0f,
                       1.0f);
  if (p < 1.0f) impl_->animation_running = true;
  return p;
}

void Window::restart_animation(const std::string& key) {
  impl_->animations.erase(key);
  refresh();
}

}  // namespace corvane::ui