#include "platform/ui/app.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFocusEvent>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QScreen>
#include <QSessionManager>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/common/log.hpp"
#include "platform/common/x_connect.hpp"
#include "platform/ui/display_key.hpp"
#include "platform/ui/to_qt.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui {
namespace {

// The App that exists now. Other threads post to it under the mutex, which the App's end takes to
// clear it: none posts to an App that has begun to go.
std::atomic<App*> g_current{nullptr};
std::mutex g_current_mutex;

class QtClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
  }
  void write_text(const std::string& text) override {
    QGuiApplication::clipboard()->setText(detail::qstring(text));
  }
};

// Work handed to the UI thread by App::post. Qt's queue orders a post before its delivery under
// the receiving thread's post-event mutex, a futex ThreadSanitizer cannot see (Qt is not
// instrumented); under that sanitizer the hand-over says so itself: the event is built whole,
// then released, and acquired before anything of it is read. Otherwise these are no-ops.
#if defined(__SANITIZE_THREAD__)
char g_post_queue;
void handed_over() {
  __tsan_release(&g_post_queue);
}
void taken_over() {
  __tsan_acquire(&g_post_queue);
}
#else
void handed_over() {}
void taken_over() {}
#endif

class PostedCall final : public QEvent {
 public:
  explicit PostedCall(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  void run() { fn_(); }

 private:
  std::function<void()> fn_;
};

// Lives on the UI thread as a child of the application object, so posted calls run as long as
// the application does, as calls queued on it would.
class PostReceiver final : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* e) override {
    taken_over();
    if (e->type() != PostedCall::type()) return QObject::event(e);
    static_cast<PostedCall*>(e)->run();
    return true;
  }
};

using Fonts = std::vector<std::span<const std::uint8_t>>;

// Registers font files with the text system, all or none.
std::expected<void, std::string> add_fonts(const Fonts& fonts) {
  std::vector<int> added;
  for (const auto& f : fonts) {
    // Read in place: a copy would keep every font's whole file on the heap.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(f.data()),
                                                     static_cast<qsizetype>(f.size()));
    int id = QFontDatabase::addApplicationFontFromData(bytes);
    if (id < 0) {
      for (int a : added) QFontDatabase::removeApplicationFont(a);
      return std::unexpected("The text system refused a font file.");
    }
    added.push_back(id);
  }
  return {};
}

bool same_fonts(const Fonts& a, const Fonts& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.data() == y.data() && x.size() == y.size();
  });
}

// The fonts prepared ahead by App::prepare_fonts, on a thread of their own: the desktop's font
// configuration first (the toolkit reads it through the same library, whose first reader sets
// it for the process), then, once the application object exists, the given files registered
// and the desktop's fonts listed into the toolkit's font database, which all threads share.
class FontPreparation {
 public:
  FontPreparation() = default;
  FontPreparation(const FontPreparation&) = delete;
  FontPreparation& operator=(const FontPreparation&) = delete;
  ~FontPreparation() { finish(); }

  void start(Fonts fonts) {
    if (worker_.joinable() || done_) return;
    fonts_ = std::move(fonts);
    try {
      worker_ = std::thread([this] {
        FcInit();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return app_ready_ || closing_; });
        if (!app_ready_) return;
        lock.unlock();
        registered_ = add_fonts(fonts_);
        (void)QFontDatabase::families();
        prepared_ = true;
      });
    } catch (const std::system_error&) {
      // No thread to spare: the toolkit reads the configuration when it first needs it.
    }
  }
  // The application object exists.
  void app_ready() {
    std::lock_guard lock(mutex_);
    app_ready_ = true;
    changed_.notify_all();
  }
  // Waits for the preparation to end; what it registered, when it registered `fonts`.
  std::optional<std::expected<void, std::string>> finish(const Fonts* fonts = nullptr) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    done_ = true;
    if (!prepared_ || !fonts || !same_fonts(*fonts, fonts_)) return std::nullopt;
    prepared_ = false;  // handed over once
    return std::move(registered_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool app_ready_ = false;
  bool closing_ = false;
  bool done_ = false;
  Fonts fonts_;
  // Written by the worker before it ends; read after it is joined.
  bool prepared_ = false;
  std::expected<void, std::string> registered_;
  std::thread worker_;
};

FontPreparation& font_preparation() {
  static FontPreparation preparation;
  return preparation;
}

}  // namespace

bool on_ui_thread() {
  QCoreApplication* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

#ifndef NDEBUG
void assert_ui_thread(const char* where) {
  if (on_ui_thread()) return;
  log::line(std::string("UI code ran off the UI thread: ") + where);
  std::abort();
}
#endif

struct App::Impl {
  // The command line the toolkit keeps for its life, where the App names its platforms.
  std::vector<std::string> args;
  std::vector<char*> argv;
  int argc = 0;
  std::unique_ptr<QApplication> owned;
  QPointer<PostReceiver> posts;
};

namespace {

// Whether the toolkit connects to an X server first: where its first platform is X's, or its own
// choice (X, as a rule). That connection is made as the application object is, in turn with the
// process's others (x_connect.hpp); a toolkit that starts elsewhere (Wayland) makes none there,
// and waits for none.
bool connects_to_x_first(std::string_view platforms) {
  if (platforms.empty()) return true;
  const std::string_view first = platforms.substr(0, platforms.find(';'));
  return QString::fromUtf8(first.substr(0, first.find(':')))
             .compare(QLatin1String("xcb"), Qt::CaseInsensitive) == 0;
}

}  // namespace

App::App(int& argc, char** argv, std::string_view platforms) : impl_(std::make_unique<Impl>()) {
  if (!QApplication::instance()) {
    std::unique_lock<std::mutex> turn;
    if (connects_to_x_first(platforms)) turn = common::x_connect_turn();
    if (platforms.empty()) {
      impl_->owned = std::make_unique<QApplication>(argc, argv);
    } else {
      // The toolkit takes its command line's platform before QT_QPA_PLATFORM. The variable
      // itself stays as it was, for the programs the companion starts, and is not written
      // while other threads may read the environment.
      auto& args = impl_->args;
      args.emplace_back(argc > 0 ? argv[0] : "");
      args.emplace_back("-platform");
      args.emplace_back(platforms);
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      for (auto& arg : args) impl_->argv.push_back(arg.data());
      impl_->argv.push_back(nullptr);
      impl_->argc = static_cast<int>(args.size());
      impl_->owned = std::make_unique<QApplication>(impl_->argc, impl_->argv.data());
    }
  }
  impl_->posts = new PostReceiver(QCoreApplication::instance());
  QGuiApplication::setQuitOnLastWindowClosed(false);
  if (impl_->owned) {
    // The companion comes back at login through its autostart entry; a desktop session manager
    // that restored it as well would start it a second time, with a `-session` argument it
    // does not take.
    QObject::connect(qApp, &QGuiApplication::saveStateRequest, qApp, [](QSessionManager& manager) {
      manager.setRestartHint(QSessionManager::RestartNever);
    });
  }
  clipboard_ = std::make_unique<QtClipboard>();
  clock_ = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  {
    std::lock_guard lock(g_current_mutex);
    g_current = this;
  }
  font_preparation().app_ready();
}

App::~App() {
  {
    std::lock_guard lock(g_current_mutex);
    if (g_current == this) g_current = nullptr;
  }
  // Fonts prepared ahead are in place before the toolkit goes.
  font_preparation().finish();
}

App* App::current() {
  // Another thread would hold an App that may be going: it posts through post_to_current.
  assert_ui_thread("App::current");
  return g_current.load();
}

bool App::post_to_current(std::function<void()> fn) {
  std::lock_guard lock(g_current_mutex);
  App* app = g_current.load();
  if (!app) return false;
  app->post(std::move(fn));
  return true;
}

std::expected<void, std::string> App::bind_keys(
    const std::vector<std::tuple<std::string, std::string, std::string>>&
        keystroke_action_context) {
  std::vector<KeyBinding> parsed;
  for (const auto& [ks, action, context] : keystroke_action_context) {
    auto b = KeyBinding::make(ks, action, context);
    if (!b) return std::unexpected(b.error());
    parsed.push_back(std::move(*b));
  }
  keymap_.add_all(std::move(parsed));
  return {};
}

std::expected<void, std::string> App::register_fonts(
    const std::vector<std::span<const std::uint8_t>>& fonts) {
  if (auto prepared = font_preparation().finish(&fonts)) return std::move(*prepared);
  return add_fonts(fonts);
}

void App::prepare_fonts(std::vector<std::span<const std::uint8_t>> fonts) {
  assert_ui_thread("App::prepare_fonts");
  font_preparation().start(std::move(fonts));
}

std::vector<std::string> App::font_families() {
  std::vector<std::string> out;
  for (const QString& f : QFontDatabase::families()) out.push_back(f.toStdString());
  return out;
}

void App::add_font_fallback(const std::string& family, const std::string& fallback) {
  QFont::insertSubstitution(detail::qstring(family), detail::qstring(fallback));
}

void App::post(std::function<void()> fn) {
  PostReceiver* receiver = impl_->posts.data();
  if (!receiver || !QCoreApplication::instance()) return;
  auto* call = new PostedCall(std::move(fn));
  handed_over();
  QCoreApplication::postEvent(receiver, call);  // takes the event
}

Timer App::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  assert_ui_thread("App::after");
  auto alive = std::make_shared<bool>(true);
  QTimer::singleShot(static_cast<int>(delay.count()), QCoreApplication::instance(),
                     [alive, fn = std::move(fn)] {
                       if (*alive) fn();
                     });
  return Timer(alive);
}

void App::run() {
  QApplication::exec();
}

namespace {

// The refusal window while it is open.
QPointer<QMessageBox>& refusal_box() {
  static QPointer<QMessageBox> box;
  return box;
}

QPointer<QMessageBox>& about_box() {
  static QPointer<QMessageBox> box;
  return box;
}

// The ring around the control of a toolkit dialog that has the keyboard focus, drawn over the
// dialog just outside that control: the toolkit's style marks a focused label not at all and a
// focused button barely. As in the companion's own windows, the mark shows once the keyboard
// moves the focus and goes when the pointer is pressed.
class FocusMark final : public QWidget {
 public:
  FocusMark(QWidget* window, std::optional<FocusRing> ring) : QWidget(window), ring_(ring) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    window->installEventFilter(this);
    for (QWidget* child : window->findChildren<QWidget*>())
      if (child != this) child->installEventFilter(this);
  }

  // Between the control's edge and the ring, in pixels: room for the text of a label, and for
  // the ring's rounded corners to pass outside a button's.
  static constexpr int kGap = 3;

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override {
    switch (ev->type()) {
      case QEvent::FocusIn: {
        target_ = qobject_cast<QWidget*>(watched);
        // The window coming back to the front, or a context menu closing, returns the focus
        // without a choice of the person's: the mark stays as it was.
        // Nor does the focus a dialog hands its first control as it is shown, which the toolkit
        // says came by Tab, the window not yet active: the keyboard moves it only in an active one.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(ev)->reason();
        if (reason == Qt::MouseFocusReason)
          by_keyboard_ = false;
        else if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
                 parentWidget()->isActiveWindow())
          by_keyboard_ = true;
        place();
        break;
      }
      case QEvent::FocusOut:
        if (watched == target_) target_ = nullptr;
        place();
        break;
      case QEvent::MouseButtonPress:
        by_keyboard_ = false;
        place();
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::LayoutRequest:
        place();
        break;
      default:
        break;
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    const bool dark = parentWidget()->palette().color(QPalette::Window).lightness() < 128;
    const QColor colour = ring_ ? detail::to_qcolor(dark ? ring_->dark : ring_->light)
                                : parentWidget()->palette().color(QPalette::Highlight);
    const qreal width = ring_ ? ring_->width : 2, radius = ring_ ? ring_->radius : 8;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, width));
    painter.setBrush(Qt::NoBrush);
    const qreal half = width / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius - half,
                            radius - half);
  }

 private:
  void place() {
    if (!target_ || !by_keyboard_ || !target_->isVisible() || !target_->hasFocus()) {
      hide();
      return;
    }
    const int out = kGap + static_cast<int>(std::ceil(ring_ ? ring_->width : 2));
    const QRect around(target_->mapTo(parentWidget(), QPoint(0, 0)), target_->size());
    setGeometry(around.adjusted(-out, -out, out, out));
    raise();
    show();
    update();
  }

  std::optional<FocusRing> ring_;
  QPointer<QWidget> target_;
  bool by_keyboard_ = false;
};

// The palette of a dark dialog: the window's colours, its controls a shade off it, the accent
// for selections.
QPalette dark_palette(const DialogColors& c) {
  const QColor window = detail::to_qcolor(c.window), text = detail::to_qcolor(c.text),
               button = detail::to_qcolor(c.button), border = detail::to_qcolor(c.border);
  QPalette palette(button, window);
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::ButtonText, text);
    palette.setColor(group, QPalette::Base, window);
    palette.setColor(group, QPalette::AlternateBase, button);
    palette.setColor(group, QPalette::Mid, border);
    palette.setColor(group, QPalette::Highlight, detail::to_qcolor(c.highlight));
    palette.setColor(group, QPalette::HighlightedText, detail::to_qcolor(c.highlighted_text));
  }
  const QColor faded = QColor::fromRgbF(text.redF(), text.greenF(), text.blueF(), 0.45f);
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, faded);
  return palette;
}

// `icon` drawn in `colour` alone, its shape kept by its alpha.
QIcon tinted(const QIcon& icon, const QColor& colour) {
  QIcon out;
  for (const int side : {16, 22, 24, 32, 48}) {
    QPixmap pixmap = icon.pixmap(side, side);
    if (pixmap.isNull()) continue;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    painter.end();
    out.addPixmap(pixmap);
  }
  return out;
}

// Gives a dialog the dark palette, or back the toolkit's (a palette that sets no colour). The
// glyphs of its buttons (Close's cross) are the toolkit's, drawn black whatever the palette: on
// a dark button they take the button's text colour.
void set_dialog_palette(QWidget* dialog, const std::optional<DialogColors>& dark_colors,
                        bool dark) {
  const bool shown_dark = dark && dark_colors;
  dialog->setPalette(shown_dark ? dark_palette(*dark_colors) : QPalette());
  constexpr char kToolkitIcon[] = "corvane-toolkit-icon";
  for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
    if (!button->property(kToolkitIcon).isValid()) {
      if (button->icon().isNull()) continue;
      button->setProperty(kToolkitIcon, button->icon());
    }
    const QIcon own = button->property(kToolkitIcon).value<QIcon>();
    button->setIcon(shown_dark ? tinted(own, detail::to_qcolor(dark_colors->text)) : own);
  }
}

// A dialog about to be shown is filled with its own window colour from the moment it is on the
// screen, before the toolkit has painted it.
void give_dialog_backdrop(QWidget& dialog) {
  const QColor colour = dialog.palette().color(QPalette::Window);
  (void)detail::give_backdrop(
      dialog, Color{static_cast<float>(colour.redF()), static_cast<float>(colour.greenF()),
                    static_cast<float>(colour.blueF()), 1.0f});
}

// Whether the About window was asked to be dark or light, rather than to follow the desktop.
std::optional<bool>& about_dark() {
  static std::optional<bool> dark;
  return dark;
}

}  // namespace

void App::set_dark_dialogs(DialogColors colors) {
  dark_dialogs_ = colors;
}

void App::quit() {
  if (QPointer<QMessageBox>& box = refusal_box()) box->reject();
  QCoreApplication::quit();
}
void App::process_events() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void App::sync_with_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return;
  // The reply comes after the server has handled every earlier request on the connection.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

std::int64_t App::now_ms() const {
  return clock_();
}

Clipboard& App::clipboard() {
  return *clipboard_;
}

std::vector<DisplayInfo> App::displays() const {
  std::vector<DisplayInfo> out;
  QScreen* primary = QGuiApplication::primaryScreen();
  for (QScreen* s : QGuiApplication::screens()) {
    DisplayInfo d;
    d.id = detail::display_key(s);
    QRect g = s->geometry(), v = s->availableGeometry();
    d.bounds = {static_cast<float>(g.x()), static_cast<float>(g.y()), static_cast<float>(g.width()),
                static_cast<float>(g.height())};
    d.visible_bounds = {static_cast<float>(v.x()), static_cast<float>(v.y()),
                        static_cast<float>(v.width()), static_cast<float>(v.height())};
    d.primary = s == primary;
    out.push_back(std::move(d));
  }
  return out;
}

void App::set_system_dark(std::optional<bool> dark) {
  if (dark == system_dark_) return;
  system_dark_ = dark;
  // The dialogs open follow the desktop, About unless it was shown in a look of its own.
  const bool now_dark = dark.value_or(false);
  if (QPointer<QMessageBox>& box = refusal_box()) set_dialog_palette(box, dark_dialogs_, now_dark);
  if (QPointer<QMessageBox>& box = about_box(); box && !about_dark()) {
    set_dialog_palette(box, dark_dialogs_, now_dark);
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    QEvent changed(QEvent::PaletteChange);
    QCoreApplication::sendEvent(w, &changed);
  }
}

namespace {

// Desktops match a window to its launcher entry by the window's WM_CLASS, which Qt takes from
// the application name; that name is the tray item's title, shown to people. So every window
// gets the desktop-file id as both parts of its class instead, once its platform window exists
// and before it is mapped.
class WindowClass final : public QObject {
 public:
  explicit WindowClass(const QByteArray& id) : value_(id + '\0' + id + '\0') {
    QCoreApplication::instance()->installEventFilter(this);
  }
  // Sees every event of the application before its receiver does, also the calls other threads
  // post to the UI thread (App::post), which are only the UI thread's to read once their
  // receiver has taken them over: so nothing of an event is read before its receiver is known
  // to be a window, which no posted call goes to.
  bool eventFilter(QObject* target, QEvent* e) override {
    if (!target->isWindowType()) return false;
    if (e->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent*>(e)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceCreated) {
      // Platforms other than X answer the X interface too (offscreen does), without a
      // connection.
      auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
      if (xcb_connection_t* connection = x11 ? x11->connection() : nullptr) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                            static_cast<QWindow*>(target)->winId(), XCB_ATOM_WM_CLASS,
                            XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(value_.size()),
                            value_.constData());
      }
    }
    return false;
  }

 private:
  QByteArray value_;
};

}  // namespace

void App::set_identity(const std::string& desktop_file_id, const std::string& display_name) {
  // Tray hosts list an item by the application name; the desktop-file id names the program's
  // launcher entry (the Wayland app id, and the X11 window class below).
  QGuiApplication::setApplicationName(detail::qstring(display_name));
  QGuiApplication::setApplicationDisplayName(detail::qstring(display_name));
  QGuiApplication::setDesktopFileName(detail::qstring(desktop_file_id));
  static QPointer<WindowClass> window_class;
  delete window_class;
  if (!desktop_file_id.empty()) {
    window_class = new WindowClass(QByteArray::fromStdString(desktop_file_id));
    window_class->setParent(QCoreApplication::instance());
  }
}

namespace {

// Sees the toolkit's quit as it is asked: QCoreApplication::quit() and the toolkit's own quits
// send the application a Quit event before the loop ends. As a filter of the application object
// it sees every event, and passes them all on.
class QuitAsked final : public QObject {
 public:
  QuitAsked(std::function<void()> fn, QObject* parent) : QObject(parent), fn_(std::move(fn)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    taken_over();  // a call App::post handed over passes here before its receiver
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) fn_();
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

void App::on_quit_asked(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  app->installEventFilter(new QuitAsked(std::move(fn), app));
}

void App::on_quit(std::function<void()> fn) {
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   QCoreApplication::instance(), std::move(fn));
}

void App::on_action(std::string name, std::function<void()> fn) {
  actions_.emplace_back(std::move(name), std::move(fn));
}

bool App::dispatch_global_action(std::string_view name) {
  for (const auto& [n, fn] : actions_) {
    if (n == name) {
      auto copy = fn;
      copy();
      return true;
    }
  }
  return false;
}

void App::show_about(const std::string& title, const std::string& text,
                     const std::vector<std::uint8_t>& icon_rgba, int icon_width,
                     std::optional<bool> dark) {
  QPointer<QMessageBox>& box = about_box();
  if (!box) {
    box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setStandardButtons(QMessageBox::Close);
    box->setWindowModality(Qt::NonModal);
    // Ctrl+W closes this window, never the main one behind it.
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), box);
    QObject::connect(close, &QShortcut::activated, box, &QWidget::close);
  }
  about_dark() = dark;
  set_dialog_palette(box, dark_dialogs_, dark.value_or(system_dark_.value_or(false)));
  box->setWindowTitle(detail::qstring(title));
  box->setText(detail::qstring(text));
  if (icon_width > 0 && icon_rgba.size() % (std::size_t(icon_width) * 4) == 0 &&
      !icon_rgba.empty()) {
    const int height = static_cast<int>(icon_rgba.size() / (std::size_t(icon_width) * 4));
    QImage image(icon_rgba.data(), icon_width, height, icon_width * 4, QImage::Format_RGBA8888);
    box->setIconPixmap(QPixmap::fromImage(image.copy()));
  }
  if (!box->isVisible()) give_dialog_backdrop(*box);
  box->show();
  box->raise();
  box->activateWindow();
}

std::optional<std::pair<std::string, std::string>> App::about_shown() const {
  const QPointer<QMessageBox>& box = about_box();
  if (!box || !box->isVisible()) return std::nullopt;
  return std::pair{box->windowTitle().toStdString(), box->text().toStdString()};
}

bool App::close_active_about() {
  QPointer<QMessageBox>& box = about_box();
  if (!box || !box->isVisible() || QApplication::activeWindow() != box) return false;
  box->close();
  return true;
}

void App::show_refusal(const std::string& title, const std::string& text, const std::string& note) {
  assert_ui_thread("App::show_refusal");
  QMessageBox box(QMessageBox::Warning, detail::qstring(title), detail::qstring(text),
                  QMessageBox::Close);
  box.setInformativeText(detail::qstring(note));
  // Its text can be selected and copied, reached by Tab too (keyboard access makes it a stop),
  // but it is no edit field: selection by cursor keys would show a text caret in it.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByKeyboard);
  set_dialog_palette(&box, dark_dialogs_, system_dark_.value_or(false));
  // The keys that close the companion's windows close this one too (Escape does already).
  for (const QKeyCombination keys : {Qt::CTRL | Qt::Key_W, Qt::CTRL | Qt::Key_Q}) {
    auto* close = new QShortcut(QKeySequence(keys), &box);
    QObject::connect(close, &QShortcut::activated, &box, &QMessageBox::reject);
  }
  new FocusMark(&box, focus_ring_);  // the box's child, gone with it
  // The window opens with the keyboard on Close, as a warning does: the sentence, a stop for
  // selecting it, would take it first.
  box.setDefaultButton(QMessageBox::Close);
  box.button(QMessageBox::Close)->setFocus(Qt::OtherFocusReason);
  refusal_box() = &box;
  // Modal before it is shown: exec() makes it so otherwise, changing a window already mapped.
  box.setWindowModality(Qt::ApplicationModal);
  give_dialog_backdrop(box);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
}

void App::raise_refusal() {
  assert_ui_thread("App::raise_refusal");
  QPointer<QMessageBox>& box = refusal_box();
  if (!box) return;
  box->showNormal();
  box->raise();
  box->activateWindow();
}

void App::close_refusal() {
  assert_ui_thread("App::close_refusal");
  if (QPointer<QMessageBox>& box = refusal_box()) box->reject();
}

}  // namespace corvane::ui
