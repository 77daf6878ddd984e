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

using DisplayError = int (*)(wl_display*);

struct Watch {
  std::function<void()> quit;
  std::function<void()> finish;
  xcb_connection_t* connection = nullptr;  // on X
  wl_display* display = nullptr;           // on Wayland, with the client library's error
  DisplayError display_error = nullptr;
  GSource* source = nullptr;
  bool quit_asked = false;
  bool finishing = false;
  // A thread other than the UI thread found the compositor gone, and waits in the warning.
  bool held = false;
};

// The watch is the UI thread's; messages come from any thread. A thread other than the UI
// thread reads it only under the lock, and the UI thread changes it only under the lock.
std::mutex g_lock;
Watch* g_watch = nullptr;
std::atomic<QtMessageHandler> g_previous{nullptr};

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
    if (g_watch && !std::exchange(g_watch->quit_asked, true)) watch = g_watch;
  }
  if (watch) watch->quit();
  // Once asked, the source goes: should the loop turn again all the same, Qt's own handling
  // comes to the message handler below, which finishes, rather than this source spinning.
  return G_SOURCE_REMOVE;
}
GSourceFuncs g_broken_funcs = {broken, broken_now, ask_quit, nullptr, nullptr, nullptr};

// Ends the process as run() returning would, on the UI thread, where the toolkit was about to
// end it with status 1.
[[noreturn]] void finish_and_exit(Watch& watch) {
  watch.finish();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The warning of a connection to the compositor found closed, from any thread. Returns where
// the toolkit is to go on ending the process itself.
void on_compositor_gone() {
  wl_display* display = nullptr;
  DisplayError display_error = nullptr;
  {
    const std::lock_guard lock(g_lock);
    if (!g_watch || !g_watch->display) return;
    display = g_watch->display;
    display_error = g_watch->display_error;
  }
  // Asked outside the lock: the client library takes its own, which its threads hold as they
  // come here.
  const int error = display_error(display);
  if (error != EPIPE && error != ECONNRESET) return;
  std::unique_lock lock(g_lock);
  Watch* watch = g_watch;
  if (!watch) return;
  if (on_ui_thread()) {
    if (std::exchange(watch->finishing, true)) return;
    lock.unlock();
    finish_and_exit(*watch);
  }
  // Another of the toolkit's threads: it waits here for the process to end, from the UI
  // thread, which finds the connection closed at its next turn and finishes, or, where its
  // event loop is over, finishes as the watch goes. The ending runs while this thread waits,
  // holding nothing of the toolkit's.
  watch->held = true;
  lock.unlock();
  for (;;) ::pause();
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.startsWith(QStringView(kBrokenWarning)) && on_ui_thread()) {
    std::unique_lock lock(g_lock);
    Watch* watch = g_watch;
    if (watch && watch->connection && !watch->finishing &&
        xcb_connection_has_error(watch->connection) != 0) {
      watch->finishing = true;
      lock.unlock();
      finish_and_exit(*watch);
    }
  }
  if (type == QtWarningMsg && text.startsWith(QStringView(kWaylandBrokenWarning))) {
    on_compositor_gone();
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

DisplayEndWatch::DisplayEndWatch(std::function<void()> quit, std::function<void()> finish) {
  assert_ui_thread("DisplayEndWatch");
  if (!qGuiApp || g_watch) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  const auto [display, display_error] =
      connection ? std::pair<wl_display*, DisplayError>() : wayland_connection();
  if (!connection && !display) return;
  auto* watch = new Watch{std::move(quit), std::move(finish), connection, display, display_error};
  if (connection) {
    watch->source = g_source_new(&g_broken_funcs, sizeof(BrokenSource));
    reinterpret_cast<BrokenSource*>(watch->source)->connection = connection;
    g_source_set_priority(watch->source, G_PRIORITY_HIGH);
    g_source_attach(watch->source, g_main_context_default());
  }
  {
    const std::lock_guard lock(g_lock);
    g_watch = watch;
  }
  g_previous = qInstallMessageHandler(on_message);
  watching_ = true;
}

DisplayEndWatch::~DisplayEndWatch() {
  if (!watching_) return;
  std::unique_lock lock(g_lock);
  Watch* watch = std::exchange(g_watch, nullptr);
  if (watch->held) {
    // The compositor went as the run was ending: a thread of the toolkit's waits in its
    // warning, where going on would end the process with status 1, and the App's end would wait
    // for that thread for ever. What is left of the ending is done here.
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
