/*
 * Reports application and window marks to telemetry, using two flags to ignore repeated calls; the
 * flags stay current even while reporting is disabled.
 */
#include "native-app/shell/lifecycle.hpp"

namespace corvane::shell::lifecycle {

using operations::Operation;

void record(Operation operation) {
  operations::Observation observation(operation);
  observation.finish(operations::Outcome::Success);
  if (operation == Operation::AppQuit) operations::request_quit_flush();
}

void Lifecycle::quit() {
  if (quit_recorded) return;
  // Has to precede the AppQuit mark: the default record requests the telemetry flush on that one.
  window_closed();
  quit_recorded = true;
  if (enabled) record(Operation::AppQuit);
}

void Lifecycle::window_opened() {
  if (quit_recorded || window_open) return;
  window_open = true;
  if (enabled) record(Operation::WindowOpen);
}

void Lifecycle::window_closed() {
  if (!window_open) return;
  window_open = false;
  if (enabled) record(Operation::WindowClose);
}

}  // namespace corvane::shell::lifecycle
