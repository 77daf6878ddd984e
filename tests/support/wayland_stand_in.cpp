// A stand-in for the Wayland client library in the probe's lock-order inversion (see
// spawn_probe.cpp): built without instrumentation and under the library's file name, as the
// system's library is loaded, so that the sanitizer's suppressions apply to it as to that one.
#include <pthread.h>

namespace {

pthread_mutex_t g_display_lock = PTHREAD_MUTEX_INITIALIZER;
int g_error = 0;

}  // namespace

// Calls `handler` under the library's lock, as the library's threads come to a toolkit's handler.
extern "C" void corvane_stand_in_dispatch(void (*handler)()) {
  pthread_mutex_lock(&g_display_lock);
  handler();
  pthread_mutex_unlock(&g_display_lock);
}

// Reads the connection's error under the library's lock, as wl_display_get_error does.
extern "C" int corvane_stand_in_error() {
  pthread_mutex_lock(&g_display_lock);
  const int error = g_error;
  pthread_mutex_unlock(&g_display_lock);
  return error;
}
