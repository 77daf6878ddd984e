// The running session's elapsed time, extrapolated from the model's clock base
// and advanced on the UI thread's timers, one wake-up per elapsed second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native-ui/model/model.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/element.hpp"

namespace corvane::clock {

using Instant = std::chrono::steady_clock::time_point;

// Where the screens read monotonic time and schedule wake-ups; tests pass a
// virtual one.
struct Timebase {
  std::function<Instant()> now;
  std::function<ui::Timer(std::chrono::nanoseconds, std::function<void()>)> after;

  // The steady clock and the UI application's timers.
  static Timebase framework();
};

// "H:MM:SS", hours unpadded and unbounded.
std::string format_elapsed(std::uint64_t seconds);

class SessionClock {
 public:
  // redraw is called whenever the shown value or the cell width changes.
  SessionClock(Timebase timebase, std::function<void()> redraw);
  ~SessionClock();
  SessionClock(const SessionClock&) = delete;
  SessionClock& operator=(const SessionClock&) = delete;

  void sync(const std::optional<model::ActiveSession>& session, bool active);
  // Fixed-width digit cells for the large stage clock; none for plain text.
  void set_digit_width(std::optional<float> width);

  std::uint64_t displayed_seconds() const;
  bool active() const;
  bool ticking() const;
  std::optional<float> digit_width() const;
  std::string text() const { return format_elapsed(displayed_seconds()); }

  ui::Element render() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::clock
