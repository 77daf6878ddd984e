#pragma once
// The application's lifecycle marks in telemetry: app.start, app.quit, window.open and
// window.close, each recorded once where it belongs.

#include <functional>

#include "native-core/backend/operations.hpp"

namespace corvane::shell::lifecycle {

// Records the operation as finished at once; app.quit also wakes the telemetry exporter.
void record(operations::Operation operation);

struct Lifecycle {
  std::function<void(operations::Operation)> record = lifecycle::record;
  bool enabled = true;
  bool window_open = false;
  bool quit_recorded = false;

  // Once: a window still open is closed first.
  void quit();
  void window_opened();
  void window_closed();
};

}  // namespace corvane::shell::lifecycle
