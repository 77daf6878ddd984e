#include "platform/ui/display_end.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <glib.h>
#include <qpa/qplatformnativeinterface.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/common/shared_library.hpp"
#include "platform/ui/app.hpp"

// The Wayland client library's connection, known here only by its address.
struct wl_display;

namespace corvane::ui {

namespace {

// How Qt's xcb platform (6.4) meets a server that has gone: its event reader thread sees the
// connection fail and wakes the event loop, whose next turn finds the error, warns with one of
// these sentences (the first from the event loop, the second from Xlib's I/O error handler) and
// calls exit(1) on the UI thread.
constexpr char16_t kBrokenWarning[] = u"The X11 connection broke";
// How Qt's Wayland platform (6.4) meets a compositor that has gone: whichever thread finds the
// connection closed warns with this sentence and calls _exit(1). That is one of the two threads
// it reads the compositor's events on, the one of windows' frames as a rule, or the UI thread,
// which finds it at its next turn. A connection the compositor ended for a fault in what the
// application sent is warned of in other words, and still ends the process as a crash.
constexpr char16_t kWaylandBrokenWarning[] = u"The Wayland connection broke";

// How Qt (6.4) says, as it makes the App, that none of its platforms could connect to its display;
// it then aborts.
constexpr char16_t kNoPlatform[] =
    u"This application failed to start because no Qt platform plugin could be initialized";

using DisplayError = int (*)(wl_display*);

struct Watch {
  std::function<void()> quit;
  std::function<int()> finish;
  xcb_connection_t* connection = nullptr;  // on X
  wl_display* display = nullptr;           // on Wayland, with the client library's error
  DisplayError display_error = nullptr;
  GSource* source = nullptr;
  // The App has been made, and its connection is the one watched; before, the toolkit is making
  // it, and any connection it finds broken or cannot make ends the start.
  bool app_made = false;
  bool quit_asked = false;
  bool finishing = false;
  // A thread other than the UI thread found the display gone, and waits in the warning.
  bool held = false;
  // The application's ending is done: the process exits with `status` as the display ends.
  bool ended = false;
  int status = 0;
};

// The watch is the UI thread's; messages come from any thread. A thread other than the UI
// thread reads it only under the lock, and the UI thread changes it only under the lock.
std::mutex g_lock;
Watch* g_watch = nullptr;
std::atomic<QtMessageHandler> g_previous{nullptr};

[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A source of the UI thread's GLib main context, where Qt's event loop runs: ready once the
// connection is broken. Its priority is above that of every source Qt adds, so in that turn of
// the loop GLib dispatches it alone: Qt's source of X events, which would find the error and end
// the process, waits for the next turn, which the quit asked here never lets come.
struct BrokenSource {
  GSource base;
  xcb_connection_t* connection;
};

gboolean broken(GSource* source, gint* timeout) {
  if (timeout) *timeout = -1;
  return xcb_connection_has_error(reinterpret_cast<BrokenSource*>(source)->connection) != 0;
}
gboolean broken_now(GSource* source) {
  return broken(source, nullptr);
}
gboolean ask_quit(GSource*, GSourceFunc, gpointer) {
  Watch* watch = nullptr;
  {
    const std::lock_guard lock(g_lock);
    if (g_watch && !g_watch->ended && !std::exchange(g_watch->quit_asked, true)) watch = g_watch;
  }
  if (watch) watch->quit();
  // Once asked, the source goes: should the loop turn again all the same, Qt's own handling
  // comes to the message handler below, which finishes, rather than this source spinning.
  return G_SOURCE_REMOVE;
}
GSourceFuncs g_broken_funcs = {broken, broken_now, ask_quit, nullptr, nullptr, nullptr};

// Ends the process as run() returning and the ending would, on the UI thread, where the toolkit
// was about to end it with status 1 or to abort.
[[noreturn]] void finish_and_exit(Watch& watch) {
  exit_now(watch.finish());
}

// The display found gone, on any thread, where the toolkit goes on to end the process unless
// this does not return. With the lock held; the UI thread finishes, another thread waits here
// for the process to end, holding nothing of the toolkit's: the UI thread finds the display
// gone at its next turn and finishes, or finishes as the App is made or the ending is done.
void end_for_display(std::unique_lock<std::mutex>& lock, Watch& watch) {
  if (watch.ended) exit_now(watch.status);
  if (on_ui_thread()) {
    if (std::exchange(watch.finishing, true)) return;
    lock.unlock();
    finish_and_exit(watch);
  }
  watch.held = true;
  lock.unlock();
  for (;;) ::pause();
}

// The warning of a connection to the compositor found closed, from any thread. Returns where
// the toolkit is to go on ending the process itself.
void on_compositor_gone() {
  wl_display* display = nullptr;
  DisplayError display_error = nullptr;
  {
    std::unique_lock lock(g_lock);
    if (!g_watch) return;
    // While the App is made, the toolkit warns so only of its own connection.
    if (!g_watch->app_made) return end_for_display(lock, *g_watch);
    if (!g_watch->display) return;
    display = g_watch->display;
    display_error = g_watch->display_error;
  }
  // Asked outside the lock: the client library takes its own, which its threads hold as they
  // come here.
  const int error = display_error(display);
  if (error != EPIPE && error != ECONNRESET) return;
  std::unique_lock lock(g_lock);
  if (g_watch) end_for_display(lock, *g_watch);
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.startsWith(QStringView(kBrokenWarning)) && on_ui_thread()) {
    std::unique_lock lock(g_lock);
    Watch* watch = g_watch;
    if (watch && (!watch->app_made ||
                  (watch->connection && xcb_connection_has_error(watch->connection) != 0))) {
      end_for_display(lock, *watch);
    }
  }
  if (type == QtWarningMsg && text.startsWith(QStringView(kWaylandBrokenWarning))) {
    on_compositor_gone();
  }
  if (type == QtFatalMsg && text.startsWith(QStringView(kNoPlatform))) {
    std::unique_lock lock(g_lock);
    if (g_watch && !g_watch->app_made) end_for_display(lock, *g_watch);
  }
  if (QtMessageHandler previous = g_previous.load()) {
    previous(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, text).toLocal8Bit().constData());
  }
}

// The toolkit's connection to the Wayland compositor and the client library's reading of its
// error, where the App runs on Wayland.
std::pair<wl_display*, DisplayError> wayland_connection() {
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return {};
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  auto* display = native
                      ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"))
                      : nullptr;
  if (!display) return {};
  // Already loaded by the toolkit's Wayland platform: opened again, not loaded anew.
  auto library = common::SharedLibrary::open("libwayland-client.so.0");
  if (!library) return {};
  auto error = library->symbol<DisplayError>("wl_display_get_error");
  if (!error) return {};
  return {display, *error};
}

}  // namespace

DisplayEndWatch::DisplayEndWatch(std::function<void()> quit, std::function<int()> finish) {
  assert_ui_thread("DisplayEndWatch");
  if (qGuiApp || g_watch) return;
  auto* watch = new Watch{.quit = std::move(quit), .finish = std::move(finish)};
  {
    const std::lock_guard lock(g_lock);
    g_watch = watch;
  }
  g_previous = qInstallMessageHandler(on_message);
  watching_ = true;
}

void DisplayEndWatch::watch_app() {
  if (!watching_) return;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  const auto [display, display_error] =
      connection ? std::pair<wl_display*, DisplayError>() : wayland_connection();
  std::unique_lock lock(g_lock);
  Watch* watch = g_watch;
  watch->app_made = true;
  watch->connection = connection;
  watch->display = display;
  watch->display_error = display_error;
  if (watch->held && !watch->finishing) {
    // A thread of the toolkit's found the connection closed while the App was made.
    watch->finishing = true;
    lock.unlock();
    finish_and_exit(*watch);
  }
  if (connection) {
    watch->source = g_source_new(&g_broken_funcs, sizeof(BrokenSource));
    reinterpret_cast<BrokenSource*>(watch->source)->connection = connection;
    g_source_set_priority(watch->source, G_PRIORITY_HIGH);
    g_source_attach(watch->source, g_main_context_default());
  }
}

void DisplayEndWatch::ended(int status) {
  if (!watching_) return;
  std::unique_lock lock(g_lock);
  Watch* watch = g_watch;
  watch->ended = true;
  watch->status = status;
  // The display went as the run was ending: a thread of the toolkit's waits in its warning,
  // where going on would end the process with status 1, and letting go of the App would wait
  // for that thread for ever. The ending is done: the process ends here.
  if (watch->held) exit_now(status);
}

DisplayEndWatch::~DisplayEndWatch() {
  if (!watching_) return;
  std::unique_lock lock(g_lock);
  Watch* watch = std::exchange(g_watch, nullptr);
  if (watch->held) {
    // Found gone by a thread of the toolkit's where the owner never said its ending was done
    // (the App was never made, say): what is left of the ending is done here.
    if (watch->ended) exit_now(watch->status);
    watch->finishing = true;
    lock.unlock();
    finish_and_exit(*watch);
  }
  lock.unlock();
  qInstallMessageHandler(g_previous.load());
  if (watch->source) {
    g_source_destroy(watch->source);
    g_source_unref(watch->source);
  }
  delete watch;
}

}  // namespace corvane::ui
