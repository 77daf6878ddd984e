// The yardstick for the companion's start-up, memory and idle figures: the smallest Qt program that
// shows what the companion shows at first sight, one 420 x 500 window and a tray icon.
// "--autostart" leaves the window closed, as the companion does when started at login.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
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
  if (argc < 2 || std::strcmp(argv[1], "--autostart") != 0) window.show();
  return app.exec();
}
