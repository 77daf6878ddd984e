#pragma once
// The end of the display server under a running application. At many logouts, and whenever the
// X server or the Wayland compositor crashes, the server goes before the application is told to
// quit; the toolkit (Qt's xcb or Wayland platform) then sees its connection broken and ends the
// process at once with status 1, running nothing of the application's own ending, or aborts
// where the App is being made. The watch turns that end into the application's quit.
//
//   ui::DisplayEndWatch watch([&] { app.quit(); },        // run() returns as for any quit
//                             [&] { /* what follows run() */ return status; });
//   ui::App app(argc, argv);
//   watch.watch_app();
//   app.run();
//   /* the ending */
//   watch.ended(status);                                  // before the App goes

#include <functional>

namespace corvane::ui {

class DisplayEndWatch {
 public:
  // Made on the UI thread before the App, and let go after it; one at a time. Where the App
  // shows its windows neither on X nor on Wayland (offscreen, a platform without a server), it
  // watches nothing once the App is made.
  //
  // `quit` runs once on the UI thread, from the event loop, as soon as the connection to the X
  // server is broken and before the toolkit handles that: it asks the App to quit, and the
  // event loop ends before the toolkit looks at the connection again.
  //
  // `finish` runs where the toolkit is ending the process for a broken connection nonetheless
  // (an event loop other than GLib's, under QT_NO_GLIB; a break that came as the toolkit was
  // already handling the server's events; one the loop saw again after `quit`), or cannot make
  // the App at all (its display went since it was asked, or its connection broke while the App
  // was made), on the UI thread, at most once: it must do everything the process does before it
  // exits, and answers the exit status, with which the process then exits at once (returning to
  // the toolkit would end it with 1, or abort it).
  //
  // On Wayland the toolkit's own threads read the compositor's connection, and the first to find
  // it closed ends the process: its end always comes to `finish`, run from the UI thread's next
  // turn of the event loop, or, where the event loop is over already, as the watch is told the
  // ending is done or goes. The toolkit's thread that found it waits meanwhile.
  DisplayEndWatch(std::function<void()> quit, std::function<int()> finish);
  ~DisplayEndWatch();
  DisplayEndWatch(const DisplayEndWatch&) = delete;
  DisplayEndWatch& operator=(const DisplayEndWatch&) = delete;

  // The App has been made: its connection is watched from here.
  void watch_app();
  // The application's ending is done, and the process is to exit with `status`: a display that
  // ends from here on (as the App is let go) ends the process at once with it, from whichever
  // thread finds it, and neither `quit` nor `finish` runs any more.
  void ended(int status);

 private:
  bool watching_ = false;
};

}  // namespace corvane::ui
