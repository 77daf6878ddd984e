/*
 * Extrapolates a session's elapsed time from a stored base and asks for a redraw when the
 * whole-second value changes. A sync compares the incoming session with the last source, resets
 * the base if they differ, then starts or stops the wake-up loop. Each wake-up recomputes from the
 * time source rather than adding one, so a late timer causes no drift, and then schedules the
 * next. Rendering reads only the last stored seconds. The state sits in a shared_ptr because the
 * timer callback is handed a weak pointer to it.
 */
#include "native-ui/screens/session_clock.hpp"

#include <limits>

#include "platform/ui/lifetime.hpp"

namespace corvane::clock {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct Elapsed {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool saturated = false;
};

// What the clock was last synchronised to; a change restarts it from the new base.
struct Source {
  std::string key;
  std::optional<std::string> id;
  std::optional<model::SessionClock> base;
  std::uint64_t started_wall_ms = 0;
  std::uint64_t elapsed_secs = 0;
  bool operator==(const Source&) const = default;
};

Source source_of(const model::ActiveSession& s) {
  return {s.key, s.id, s.clock, s.started_wall_ms, s.elapsed_secs};
}

}  // namespace

Timebase Timebase::framework() {
  Timebase tb;
  tb.now = [] { return std::chrono::steady_clock::now(); };
  tb.after = [](std::chrono::nanoseconds delay, std::function<void()> fn) {
    // With no current application the callback is dropped and a default timer returned, so no
    // wake-up follows.
    ui::App* app = ui::App::current();
    if (!app) return ui::Timer();
    // Round up so the wake-up never lands just before the second boundary.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    return app->after(ms, std::move(fn));
  };
  return tb;
}

// Minutes and seconds are remainders below 60, so one division and one remainder by ten give both
// digits. For 45296: 12 hours leave 2096 seconds, which is 34 minutes and 56 seconds, giving
// "12:34:56".
std::string format_elapsed(std::uint64_t seconds) {
  std::uint64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out = std::to_string(h);
  out += ':';
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  out += ':';
  out += static_cast<char>('0' + s / 10);
  out += static_cast<char>('0' + s % 10);
  return out;
}

struct SessionClock::State : std::enable_shared_from_this<State> {
  Timebase timebase;
  std::function<void()> redraw;
  std::optional<Source> source;
  std::uint64_t base_secs = 0;
  std::uint32_t base_nanos = 0;
  std::optional<Instant> base_instant;
  std::optional<float> digit_width;
  std::uint64_t displayed = 0;
  bool active = false;
  std::optional<ui::Timer> task;

  // Adds the time since base_instant to the base. Without a base the result is zero, and a base
  // instant still ahead of now counts as no time passed. A base of 10.5 s plus 0.5 s carries once
  // and gives 11 s with zero nanos.
  Elapsed at(Instant now) const {
    Elapsed e;
    if (!base_instant) return e;
    std::int64_t d = now > *base_instant ? (now - *base_instant).count() : 0;
    std::uint64_t secs = 0;
    // Both terms stay below one billion, so the sum fits in 32 bits and a single carry is enough.
    std::uint32_t nanos = base_nanos + static_cast<std::uint32_t>(d % kNanosPerSecond);
    std::uint64_t carry = nanos >= kNanosPerSecond ? 1 : 0;
    if (carry) nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(base_secs, static_cast<std::uint64_t>(d / kNanosPerSecond), &secs) ||
        __builtin_add_overflow(secs, carry, &secs)) {
      e.secs = std::numeric_limits<std::uint64_t>::max();
      e.nanos = 0;
      e.saturated = true;
      return e;
    }
    e.secs = secs;
    e.nanos = nanos;
    // Landing exactly on the maximum counts as saturated too, because no later tick could change
    // it.
    e.saturated = secs == std::numeric_limits<std::uint64_t>::max();
    return e;
  }

  void recompute(Instant now) {
    std::uint64_t s = at(now).secs;
    if (s == displayed) return;
    displayed = s;
    if (redraw) redraw();
  }

  void stop() { task.reset(); }

  // Wakes on the next whole elapsed second. A saturated value never changes
  // again, so the loop ends there instead of waking at once forever.
  void schedule() {
    if (!active || !timebase.after) return;
    Elapsed e = at(timebase.now());
    if (e.saturated) {
      task.reset();
      return;
    }
    // Waits for the rest of the current second: at 10.5 s that is 500 ms. While the base instant
    // is in the future the wake-up finds the same value, redraws nothing and tries again.
    std::chrono::nanoseconds delay = e.nanos == 0
                                         ? std::chrono::seconds(1)
                                         : std::chrono::nanoseconds(kNanosPerSecond - e.nanos);
    task = timebase.after(delay, ui::guard(weak_from_this(), [](State& self) {
                            if (!self.active) return;
                            self.recompute(self.timebase.now());
                            self.schedule();
                          }));
  }
};

SessionClock::SessionClock(Timebase timebase, std::function<void()> redraw)
    : state_(std::make_shared<State>()) {
  state_->timebase = std::move(timebase);
  state_->redraw = std::move(redraw);
}

SessionClock::~SessionClock() {
  state_->stop();
}

void SessionClock::sync(const std::optional<model::ActiveSession>& session, bool active) {
  State& st = *state_;
  Instant now = st.timebase.now();
  std::optional<Source> next;
  if (session) next = source_of(*session);
  if (next != st.source) {
    // The pending wake-up was timed from the old base. Clearing it also lets the check for an
    // empty task below schedule afresh.
    st.stop();
    if (!session) {
      st.base_instant.reset();
      st.base_secs = 0;
      st.base_nanos = 0;
    } else if (session->clock) {
      // Clamped at zero because a negative count would wrap in the unsigned casts.
      std::int64_t ns = std::max<std::int64_t>(0, session->clock->elapsed.count());
      st.base_secs = static_cast<std::uint64_t>(ns / kNanosPerSecond);
      st.base_nanos = static_cast<std::uint32_t>(ns % kNanosPerSecond);
      st.base_instant = session->clock->measured_at;
    } else {
      st.base_secs = session->elapsed_secs;
      st.base_nanos = 0;
      // Without a measured clock the whole-second count is anchored to this call, so the first
      // tick comes one second from now.
      st.base_instant = now;
    }
    st.source = std::move(next);
    st.recompute(now);
  }
  st.active = active && st.base_instant.has_value();
  if (st.active) {
    // Catches up after an inactive spell: the base kept its instant, so the missed time is
    // included at once.
    st.recompute(now);
    if (!st.task) st.schedule();
  } else {
    st.stop();
  }
}

void SessionClock::set_digit_width(std::optional<float> width) {
  if (state_->digit_width == width) return;
  state_->digit_width = width;
  if (state_->redraw) state_->redraw();
}

std::uint64_t SessionClock::displayed_seconds() const {
  return state_->displayed;
}
bool SessionClock::active() const {
  return state_->active;
}
bool SessionClock::ticking() const {
  return state_->task.has_value();
}
std::optional<float> SessionClock::digit_width() const {
  return state_->digit_width;
}

ui::Element SessionClock::render() const {
  std::string value = text();
  if (!state_->digit_width) return ui::div().child(std::move(value));
  float w = *state_->digit_width;
  ui::Element row = ui::div();
  row.id("session-clock-value").role(ui::Role::Label).label(value);
  row.style([](ui::Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Row;
  });
  for (char c : value) {
    bool digit = c >= '0' && c <= '9';
    row.child(ui::div()
                  .style([&](ui::Style& s) {
                    s.grow = 0;
                    s.shrink = 0;
                    // Each digit gets the same width, so a changing digit does not move its
                    // neighbours.
                    s.width = ui::px(digit ? w : 0.4f * w);
                    s.display = ui::Display::Flex;
                    s.justify = ui::Justify::Center;
                    if (!digit) s.opacity = 0.32f;
                  })
                  .child(std::string(1, c)));
  }
  return row;
}

}  // namespace corvane::clock
