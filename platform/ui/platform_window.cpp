// The window as the desktop sees it: creating and tearing it down, its geometry,
// appearance, title, visibility, modes and display, its observers and its keyed
// animations.

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/ui/app.hpp"
#include "platform/ui/display_key.hpp"
#include "platform/ui/to_qt.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {

namespace {

xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// `colour`, opaque, as a pixel of the X window's visual; none where its visual is not a true
// colour one (an 8-bit display's colour map has no fixed pixel for it).
std::optional<std::uint32_t> x_pixel(xcb_connection_t* connection, xcb_window_t window,
                                     Color colour) {
  auto* attributes = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr);
  if (!attributes) return std::nullopt;
  const xcb_visualid_t visual = attributes->visual;
  std::free(attributes);
  for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
       xcb_screen_next(&screen)) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
         xcb_depth_next(&depth)) {
      for (auto type = xcb_depth_visuals_iterator(depth.data); type.rem;
           xcb_visualtype_next(&type)) {
        const xcb_visualtype_t& v = *type.data;
        if (v.visual_id != visual) continue;
        if (v._class != XCB_VISUAL_CLASS_TRUE_COLOR && v._class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
          return std::nullopt;
        }
        // Each channel scaled into its mask's bits; what the depth has beside them is alpha,
        // which a window of an ARGB visual shows opaque only when it is full.
        const auto channel = [](std::uint32_t mask, float value) -> std::uint32_t {
          if (mask == 0) return 0;
          const int shift = std::countr_zero(mask);
          const std::uint32_t top = mask >> shift;
          const auto level = static_cast<std::uint32_t>(
              std::lround(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(top)));
          return (level & top) << shift;
        };
        const std::uint8_t bits = depth.data->depth;
        const std::uint32_t all = bits >= 32 ? 0xffffffffu : (1u << bits) - 1u;
        const std::uint32_t alpha = all & ~(v.red_mask | v.green_mask | v.blue_mask);
        return channel(v.red_mask, colour.r) | channel(v.green_mask, colour.g) |
               channel(v.blue_mask, colour.b) | alpha;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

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
  if (o.show) impl_->show_as(o.mode == WindowMode::Windowed ? std::nullopt : std::optional(o.mode));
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
  impl_->show_as(std::nullopt);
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
  impl_->show_as(mode);
}

void Window::Impl::show_as(std::optional<WindowMode> mode) {
  // Given before the map: the server fills the window at once, before the toolkit has painted.
  if (!widget->isVisible() && x11_connection()) {
    render_if_dirty();
    keep_backdrop();
  }
  if (!mode) {
    widget->show();
    return;
  }
  switch (*mode) {
    case WindowMode::Windowed:
      widget->showNormal();
      break;
    case WindowMode::Maximized:
      widget->showMaximized();
      break;
    case WindowMode::Fullscreen:
      widget->showFullScreen();
      break;
  }
}

void Window::Impl::keep_backdrop() {
  if (!x11_connection()) return;
  // What every frame begins with, then the root's own background where it covers it whole.
  Color colour = self->dark() ? Color::rgb(0x000000) : Color::rgb(0xffffff);
  if (root) {
    if (const auto& own = root->get_style().background; own && own->a >= 1.0f) colour = *own;
  }
  if (backdrop != colour && detail::give_backdrop(*widget, colour)) backdrop = colour;
}

namespace detail {

bool give_backdrop(QWidget& widget, Color colour) {
  xcb_connection_t* connection = x11_connection();
  if (!connection) return false;
  const auto window = static_cast<xcb_window_t>(widget.winId());
  const std::optional<std::uint32_t> pixel = x_pixel(connection, window, colour);
  if (!pixel) return false;
  xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXEL, &*pixel);
  xcb_flush(connection);
  return true;
}

}  // namespace detail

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

namespace {

xcb_window_t root_of(xcb_connection_t* connection, xcb_window_t window) {
  auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
  const xcb_window_t root = tree ? tree->root : XCB_NONE;
  std::free(tree);
  return root;
}

// _NET_WM_MOVERESIZE's actions.
constexpr std::uint32_t kMoveResizeMove = 8;
constexpr std::uint32_t kMoveResizeCancel = 11;

// Asks the window manager to move the window with the pointer from the root point `at` (the
// window follows as far as the pointer goes from there), or to end such a move. False where
// there is no X server or the window manager does not say it takes the request.
bool ask_move_resize(QWindow& window, std::uint32_t action, std::int32_t x = 0,
                     std::int32_t y = 0) {
  xcb_connection_t* connection = x11_connection();
  if (!connection) return false;
  const auto id = static_cast<xcb_window_t>(window.winId());
  static constexpr std::string_view kMoveResize = "_NET_WM_MOVERESIZE";
  static constexpr std::string_view kSupported = "_NET_SUPPORTED";
  const auto move_cookie = xcb_intern_atom(
      connection, 0, static_cast<std::uint16_t>(kMoveResize.size()), kMoveResize.data());
  const auto supported_cookie = xcb_intern_atom(
      connection, 0, static_cast<std::uint16_t>(kSupported.size()), kSupported.data());
  auto* move_atom = xcb_intern_atom_reply(connection, move_cookie, nullptr);
  auto* supported_atom = xcb_intern_atom_reply(connection, supported_cookie, nullptr);
  const xcb_window_t root = root_of(connection, id);
  bool sent = false;
  if (move_atom && supported_atom && root != XCB_NONE) {
    bool taken = action == kMoveResizeCancel;  // a cancel nobody reads does no harm
    if (!taken) {
      auto* list = xcb_get_property_reply(
          connection,
          xcb_get_property(connection, 0, root, supported_atom->atom, XCB_ATOM_ATOM, 0, 4096),
          nullptr);
      if (list && list->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list));
        const int count = xcb_get_property_value_length(list) / 4;
        taken = std::find(atoms, atoms + count, move_atom->atom) != atoms + count;
      }
      std::free(list);
    }
    if (taken) {
      // The press's own grab of the pointer is the window's: the window manager can take the
      // pointer only once it is let go.
      if (action == kMoveResizeMove) xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = id;
      message.type = move_atom->atom;
      message.data.data32[0] = static_cast<std::uint32_t>(x);
      message.data.data32[1] = static_cast<std::uint32_t>(y);
      message.data.data32[2] = action;
      message.data.data32[3] = 1;  // the left button
      message.data.data32[4] = 1;  // asked by the application
      xcb_send_event(connection, 0, root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
      xcb_flush(connection);
      sent = true;
    }
  }
  std::free(supported_atom);
  std::free(move_atom);
  return sent;
}

}  // namespace

void Window::move_on_drag(Point press) {
  impl_->move_from = press;
  impl_->move_from_root.reset();
  // Where the press is on the screen, while the window is still where it was pressed.
  xcb_connection_t* connection = x11_connection();
  QWindow* window = impl_->widget->windowHandle();
  if (!connection || !window) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_window_t root = root_of(connection, id);
  if (root == XCB_NONE) return;
  const double ratio = window->devicePixelRatio();
  auto* at = xcb_translate_coordinates_reply(
      connection,
      xcb_translate_coordinates(connection, id, root,
                                static_cast<std::int16_t>(std::lround(press.x * ratio)),
                                static_cast<std::int16_t>(std::lround(press.y * ratio))),
      nullptr);
  if (at) impl_->move_from_root = std::pair<std::int32_t, std::int32_t>{at->dst_x, at->dst_y};
  std::free(at);
}

void Window::Impl::start_move() {
  move_from.reset();
  const auto press = std::exchange(move_from_root, std::nullopt);
  moving = true;
  ++moves_asked;
  QWindow* w = widget->windowHandle();
  if (!w) return;
  // The window manager moves the window by as far as the pointer goes from the point it is
  // given. The toolkit's own request gives where the pointer is now, the drag distance from the
  // press, and the window trailed the pointer by that much: asked from the press, the spot that
  // was pressed stays under the pointer.
  if (press && ask_move_resize(*w, kMoveResizeMove, press->first, press->second)) return;
  w->startSystemMove();
}

void Window::Impl::end_move() {
  if (!std::exchange(moving, false)) return;
  // On X11 the window manager takes the pointer only once it has read the request: a release
  // that came before that reached the window instead, and the window manager would otherwise
  // move the window with the pointer until the next click. _NET_WM_MOVERESIZE_CANCEL ends such a
  // move, and is ignored where none runs.
  if (QWindow* window = widget->windowHandle()) ask_move_resize(*window, kMoveResizeCancel);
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