// The yardstick for the companion's start-up, memory and idle figures: the smallest Qt program that
// shows what the companion shows at first sight, one 420 x 500 window and a tray icon.
// "--autostart" leaves the window closed, as the companion does when started at login.
// "--text" puts one line of text in the window, in the desktop's default font: what drawing any
// text at all adds to a start (the desktop's font configuration, a font engine, shaping).
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bool autostart = false;
  bool text = false;
  for (int i = 1; i < argc; ++i) {
    autostart = autostart || std::strcmp(argv[i], "--autostart") == 0;
    text = text || std::strcmp(argv[i], "--text") == 0;
  }
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::darkCyan);
  QSystemTrayIcon tray{QIcon(pixmap)};
  QMenu menu;
  menu.addAction("Quit", &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.show();
  QWidget window;
  window.setWindowTitle("Yardstick");
  window.resize(420, 500);
  if (text) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("Track your play time and your heart rate while you play."));
  }
  if (!autostart) window.show();
  return app.exec();
}
