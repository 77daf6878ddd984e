/*
 * Keeps one window frame per display, stored as integer thousandths relative to that display's
 * origin, and turns it back into an on-screen rectangle. capture() passes reports to the private
 * record(), which updates the locked state and raises its revision; sending that revision wakes
 * flush_task, which calls flush() once changes pause. flush() rewrites the settings rows that
 * create() reads back through from_rows(). opening() chooses a frame and notes any non-windowed
 * mode, which record() then waits to see before it accepts reports again.
 */
#include "native-app/shell/window_memory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <sqlite3.h>

#include "native-core/storage/local_store.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::shell {

namespace rt = corvane::runtime;

namespace {

constexpr double kMinWidth = 420, kMinHeight = 500;
constexpr std::int64_t kMaxStored = 1'000'000'000;
constexpr double kMaxCoordinate = 1'000'000;
constexpr std::size_t kMaxFrames = 8;
// The position here is the field's index elsewhere: from_rows() files values by it and flush()
// lists its values in the same order. Reordering one without the others would silently swap
// fields.
constexpr std::array<const char*, 6> kFields = {"left", "top", "width", "height", "mode", "order"};

// Dots are refused, which keeps the id separable from the field name in a settings key. Upper-case
// hex digits pass too.
bool valid_screen_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// NaN and infinity must be ruled out before thousandths(), as llround() gives no usable result for
// them. The limit also keeps the scaling by 1000 far from overflow.
bool sane(const Rect& r) {
  for (double v : {r.x, r.y, r.width, r.height}) {
    if (!std::isfinite(v) || std::abs(v) > kMaxCoordinate) return false;
  }
  return r.width > 0 && r.height > 0;
}

std::int64_t thousandths(double v) {
  return static_cast<std::int64_t>(std::llround(v * 1000.0));
}

const Screen* find_screen(const std::vector<Screen>& screens, const std::string& display) {
  for (const auto& s : screens) {
    if (s.display == display) return &s;
  }
  return nullptr;
}

}  // namespace

// Applied both to rows read back and to frames about to be recorded. Two sane coordinates can
// still lie 2,000,000 apart, giving an offset of 2,000,000,000, which fails here.
bool SavedFrame::valid() const {
  return valid_screen_id(screen) && std::abs(left) <= kMaxStored && std::abs(top) <= kMaxStored &&
         width >= 1 && width <= kMaxStored && height >= 1 && height <= kMaxStored && mode >= 0 &&
         mode <= 2 && order >= 1 && order <= static_cast<std::int64_t>(kMaxFrames);
}

// Offsets count from the display's full bounds, but clamping uses the visible area. The size is
// settled first because the position range depends on it: with a visible area from x 1920 and 1280
// wide, a saved width of 5000 becomes 1280, leaving 1920 as the only x. The minimum size gives way
// to a smaller visible area.
Rect SavedFrame::rect(const Screen& s) const {
  const double w = std::min(std::max(width / 1000.0, kMinWidth), s.visible.width);
  const double h = std::min(std::max(height / 1000.0, kMinHeight), s.visible.height);
  const double x = std::clamp(s.bounds.x + left / 1000.0, s.visible.x,
                              std::max(s.visible.x, s.visible.x + s.visible.width - w));
  const double y = std::clamp(s.bounds.y + top / 1000.0, s.visible.y,
                              std::max(s.visible.y, s.visible.y + s.visible.height - h));
  return {x, y, w, h};
}

MemoryState MemoryState::from_rows(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  MemoryState state;
  // A frame takes six rows, so a full memory has 48. A longer list is discarded whole, not cut to
  // an arbitrary part.
  if (rows.size() > kMaxFrames * kFields.size()) return state;
  const std::string_view prefix = kWindowKeyPrefix;
  std::map<std::string, std::array<std::optional<std::int64_t>, 6>> found;
  for (const auto& [key, value] : rows) {
    if (key.size() <= 16 || !std::string_view(key).starts_with(prefix)) continue;
    const std::string rest = key.substr(prefix.size());
    // Splits at the last dot: "aa.left" after the prefix gives screen "aa" and field "left".
    const auto dot = rest.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string field = rest.substr(dot + 1);
    const auto it = std::find(kFields.begin(), kFields.end(), field);
    if (it == kFields.end()) continue;
    found[rest.substr(0, dot)][static_cast<std::size_t>(it - kFields.begin())] = value;
  }
  for (const auto& [screen, v] : found) {
    if (!std::all_of(v.begin(), v.end(), [](const auto& x) { return x.has_value(); })) continue;
    SavedFrame f{screen, *v[0], *v[1], *v[2], *v[3], *v[4], *v[5]};
    if (f.valid()) state.frames.push_back(std::move(f));
  }
  // std::map already gave ascending ids; a stable sort keeps them for equal orders.
  std::stable_sort(state.frames.begin(), state.frames.end(),
                   [](const SavedFrame& a, const SavedFrame& b) { return a.order < b.order; });
  return state;
}

// Removing the screen's old frame before testing for room keeps screens unique and lets a known
// display return without pushing out another.
void MemoryState::record(SavedFrame frame) {
  std::erase_if(frames, [&](const SavedFrame& f) { return f.screen == frame.screen; });
  const bool full = frames.size() >= kMaxFrames;
  frames.push_back(std::move(frame));
  // The front is the oldest, so nine frames become eight. Renumbering then makes the orders run
  // from 1 without gaps, within the range valid() accepts.
  if (full) frames.erase(frames.begin());
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i].order = static_cast<std::int64_t>(i + 1);
}

std::vector<Screen> usable_screens(std::vector<Screen> displays) {
  std::erase_if(displays, [](const Screen& s) {
    return s.id.empty() || !sane(s.bounds) || !sane(s.visible);
  });
  return displays;
}

namespace {

// Holds the memory weakly, so that a waiting task does not keep it alive.
rt::Task<void> flush_task(std::weak_ptr<WindowMemory> memory,
                          rt::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    const bool changed = co_await changes.changed();
    if (!changed) co_return;
    // Quiet for 250 ms: each further change starts the wait again.
    for (;;) {
      auto next = changes.changed();
      // An empty result means the time ran out without a change, so the write can go ahead. A
      // result holding false ends the task, leaving unsaved state to an explicit flush().
      auto waited = co_await rt::timeout(std::chrono::milliseconds(250), std::move(next));
      if (!waited) break;
      if (!*waited) co_return;
    }
    std::shared_ptr<WindowMemory> held = memory.lock();
    if (!held) co_return;
    // The job has its own strong reference, so the memory outlives the write even if the other
    // owners let go meanwhile.
    auto job = rt::blocking([held] { return held->flush(); });
    held.reset();
    auto flushed = co_await std::move(job);
    (void)flushed;  // a failure keeps the memory dirty; the next change or shut-down retries
  }
}

}  // namespace

WindowMemory::WindowMemory(std::shared_ptr<local_store::LocalStore> store, MemoryState state)
    : WindowMemory(std::move(store), std::move(state), rt::watch<std::uint64_t>(0)) {}

WindowMemory::WindowMemory(
    std::shared_ptr<local_store::LocalStore> store, MemoryState state,
    std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> signal)
    : store_(std::move(store)),
      changed_(std::move(signal.first)),
      changed_rx_(std::move(signal.second)),
      state_(std::move(state)) {}

std::shared_ptr<WindowMemory> WindowMemory::create(std::shared_ptr<local_store::LocalStore> store,
                                                   rt::Runtime& runtime) {
  MemoryState state;
  if (store) {
    auto rows =
        store->read([](sqlite::Connection& db)
                        -> local_store::Step<std::vector<std::pair<std::string, std::int64_t>>> {
          // Comparing substr() matches the prefix literally, where LIKE would treat its
          // underscores as wildcards. The limit is one above the 48 rows of a full memory, just
          // enough for from_rows() to notice an excess.
          auto st = sqlite::Statement::prepare(
              db, "SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 LIMIT 49");
          if (!st || !st->bind(1, std::string_view(kWindowKeyPrefix)))
            return local_store::step_failed();
          std::vector<std::pair<std::string, std::int64_t>> out;
          for (;;) {
            const int rc = st->step();
            if (rc != SQLITE_ROW) {
              if (rc != SQLITE_DONE) return local_store::step_failed();
              break;
            }
            auto key = st->text(0);
            auto value = st->integer(1);
            if (!key || !value) return local_store::step_failed();
            out.emplace_back(std::move(*key), *value);
          }
          return out;
        });
    if (rows) state = MemoryState::from_rows(*rows);
  }
  auto memory = std::make_shared<WindowMemory>(std::move(store), std::move(state));
  runtime.spawn(flush_task(memory, memory->changes()));
  return memory;
}

// The display falls back from the newest frame's to the primary, then to the first listed. The
// target's own frame is used if it has one; otherwise the newest frame's offsets, size and mode
// are applied to the target.
std::optional<Placement> WindowMemory::opening(const std::vector<Screen>& screens,
                                               const std::optional<std::string>& primary) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  MemoryState& s = **guard;
  if (s.frames.empty() || screens.empty()) return std::nullopt;
  const SavedFrame& newest = s.frames.back();
  const Screen* target = nullptr;
  for (const auto& sc : screens) {
    if (sc.id == newest.screen) target = &sc;
  }
  if (!target && primary) target = find_screen(screens, *primary);
  if (!target) target = &screens.front();
  const SavedFrame* frame = &newest;
  for (const auto& f : s.frames) {
    if (f.screen == target->id) {
      frame = &f;
      break;
    }
  }
  Placement p{target->display, frame->mode == 1 || frame->mode == 2 ? frame->mode : 0,
              frame->rect(*target)};
  // record() ignores reports until one has this mode; otherwise a window still windowed on its way
  // to full screen would overwrite the saved mode. A windowed placement cancels any earlier wait.
  s.pending_mode = p.mode != 0 ? std::optional<std::int64_t>(p.mode) : std::nullopt;
  return p;
}

void WindowMemory::capture(const WindowGeometry& window, const std::vector<Screen>& screens) {
  if (!window.display) return;
  const Screen* screen = find_screen(screens, *window.display);
  if (!screen) return;
  if (auto revision = record(window, *screen)) changed_.send(*revision);
}

std::optional<std::uint64_t> WindowMemory::record(const WindowGeometry& window,
                                                  const Screen& screen_ref) {
  const Screen* screen = &screen_ref;
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  MemoryState& s = **guard;
  if (!sane(window.bounds)) return std::nullopt;

  std::int64_t mode = 0;
  Rect bounds = window.bounds;
  if (window.kind == WindowModeCode::Windowed) {
    if (window.maximized) {
      mode = 1;
      // The reported bounds fill the display and would lose the size to return to, so the saved
      // frame's rectangle replaces them. Without a saved frame they are kept.
      for (const auto& f : s.frames) {
        if (f.screen == screen->id) bounds = f.rect(*screen);
      }
    }
  } else {
    mode = window.kind == WindowModeCode::Maximized ? 1 : 2;
  }
  if (s.pending_mode) {
    if (*s.pending_mode != mode) return std::nullopt;
    // Cleared before the comparison below, so the wait ends even when the report equals the saved
    // frame.
    s.pending_mode.reset();
  }
  SavedFrame frame{screen->id,
                   thousandths(bounds.x - screen->bounds.x),
                   thousandths(bounds.y - screen->bounds.y),
                   thousandths(bounds.width),
                   thousandths(bounds.height),
                   mode,
                   1};
  if (!frame.valid()) return std::nullopt;
  if (!s.frames.empty()) {
    // Only the newest frame is compared: going back to another display with unchanged geometry
    // must still record, to make that display the newest. The order is left out because the new
    // frame's 1 is a placeholder.
    const SavedFrame& n = s.frames.back();
    if (n.screen == frame.screen && n.left == frame.left && n.top == frame.top &&
        n.width == frame.width && n.height == frame.height && n.mode == frame.mode) {
      return std::nullopt;
    }
  }
  s.record(std::move(frame));
  s.revision += 1;
  s.dirty = true;
  return s.revision;
}

std::optional<std::pair<double, double>> WindowMemory::constrain_size(
    const WindowGeometry& window, const std::vector<Screen>& screens) {
  if (window.kind != WindowModeCode::Windowed || window.maximized || !window.display) {
    return std::nullopt;
  }
  const Screen* screen = find_screen(screens, *window.display);
  if (!screen || !sane(screen->visible) || !sane(window.bounds)) return std::nullopt;
  // A window that is merely too small gets no result: 300 x 300 would become 420 x 500, with
  // neither side reduced. Once one side shrinks, the other is still raised to its minimum, so 1000
  // x 300 in a visible 800 x 560 gives 800 x 500.
  const double w = std::min(std::max(window.bounds.width, kMinWidth), screen->visible.width);
  const double h = std::min(std::max(window.bounds.height, kMinHeight), screen->visible.height);
  if (w < window.bounds.width || h < window.bounds.height) return std::make_pair(w, h);
  return std::nullopt;
}

std::expected<void, std::string> WindowMemory::flush() {
  // Lets one flush run at a time, so an older copy cannot overwrite a newer one. The state lock is
  // held only to copy and for the final check, so capture() need not wait for the database.
  auto flushing = flushing_.lock();
  if (!flushing) return std::unexpected(kWindowPreferencesUnavailable);
  std::vector<SavedFrame> frames;
  std::uint64_t revision = 0;
  {
    auto guard = state_.lock();
    if (!guard) return std::unexpected(kWindowPreferencesUnavailable);
    // Tested before the store, so with nothing unsaved a flush succeeds even without one.
    if (!(*guard)->dirty) return {};
    frames = (*guard)->frames;
    revision = (*guard)->revision;
  }
  if (!store_) return std::unexpected(kWindowPreferencesUnavailable);
  auto written = store_->write([&frames](sqlite::Connection& db) -> local_store::Step<void> {
    // Clearing the whole prefix also removes the rows of displays since dropped and leftovers of
    // incomplete frames.
    auto del = sqlite::Statement::prepare(
        db, "DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1");
    if (!del || !del->bind(1, std::string_view(kWindowKeyPrefix)) || !del->run()) {
      return local_store::step_failed();
    }
    auto ins = sqlite::Statement::prepare(db, "INSERT INTO settings(key, value) VALUES (?1, ?2)");
    if (!ins) return local_store::step_failed();
    for (const auto& f : frames) {
      const std::int64_t values[] = {f.left, f.top, f.width, f.height, f.mode, f.order};
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        const std::string key = std::string(kWindowKeyPrefix) + f.screen + "." + kFields[i];
        if (!ins->reset() || !ins->bind(1, std::string_view(key)) || !ins->bind(2, values[i]) ||
            !ins->run()) {
          return local_store::step_failed();
        }
      }
    }
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // A capture during the write raises the revision; dirty then stays set and the newer frame goes
  // out with the next flush.
  if (auto guard = state_.lock(); guard && (*guard)->revision == revision) (*guard)->dirty = false;
  return {};
}

MemoryState WindowMemory::state_copy() {
  auto guard = state_.lock();
  if (!guard) return {};
  return **guard;
}

}  // namespace corvane::shell
