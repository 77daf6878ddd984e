#include "platform/ui/display_end.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <glib.h>
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QString>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/ui/app.hpp"

namespace corvane::ui {

namespace {

// How Qt's xcb platform (6.4) meets a server that has gone: its event reader thread sees the
// connection fail and wakes the event loop, whose next turn finds the error, warns with one of
// these sentences (the first from the event loop, the second from Xlib's I/O error handler) and
// calls exit(1) on the UI thread.
constexpr char16_t kBrokenWarning[] = u"The X11 connection broke";

struct Watch {
  std::function<void()> quit;
  std::function<void()> finish;
  xcb_connection_t* connection = nullptr;
  GSource* source = nullptr;
  bool quit_asked = false;
  bool finishing = false;
};

// The watch is the UI thread's; messages come from any thread, and read it only on that one.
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
  if (Watch* watch = g_watch; watch && !watch->quit_asked) {
    watch->quit_asked = true;
    watch->quit();
  }
  // Once asked, the source goes: should the loop turn again all the same, Qt's own handling
  // comes to the message handler below, which finishes, rather than this source spinning.
  return G_SOURCE_REMOVE;
}
GSourceFuncs g_broken_funcs = {broken, broken_now, ask_quit, nullptr, nullptr, nullptr};

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.startsWith(QStringView(kBrokenWarning)) && on_ui_thread()) {
    Watch* watch = g_watch;
    if (watch && !watch->finishing && xcb_connection_has_error(watch->connection) != 0) {
      watch->finishing = true;
      watch->finish();
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  if (QtMessageHandler previous = g_previous.load()) {
    previous(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, text).toLocal8Bit().constData());
  }
}

}  // namespace

DisplayEndWatch::DisplayEndWatch(std::function<void()> quit, std::function<void()> finish) {
  assert_ui_thread("DisplayEndWatch");
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection || g_watch) return;
  auto* watch = new Watch{std::move(quit), std::move(finish), connection};
  watch->source = g_source_new(&g_broken_funcs, sizeof(BrokenSource));
  reinterpret_cast<BrokenSource*>(watch->source)->connection = connection;
  g_source_set_priority(watch->source, G_PRIORITY_HIGH);
  g_source_attach(watch->source, g_main_context_default());
  g_watch = watch;
  g_previous = qInstallMessageHandler(on_message);
  watching_ = true;
}

DisplayEndWatch::~DisplayEndWatch() {
  if (!watching_) return;
  Watch* watch = g_watch;
  qInstallMessageHandler(g_previous.load());
  g_watch = nullptr;
  g_source_destroy(watch->source);
  g_source_unref(watch->source);
  delete watch;
}

}  // namespace corvane::ui
