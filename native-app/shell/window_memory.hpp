#pragma once
// Where the main window was on each display, so that it reopens there at the same place, size
// and mode. At most 8 frames (one per display) are kept, saved to the settings table 250 ms
// after the last change and once more at shut-down.
//
//   auto memory = WindowMemory::create(store, runtime);
//   auto placement = memory->opening(screens, primary);   // where a new window goes
//   memory->capture(window_geometry, screens);             // on every bounds or display change
//   memory->flush();                                       // at shut-down
//
// The logic works on plain values; window_placement.hpp reads them from the UI layer.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/lock.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::local_store {
class LocalStore;
}
namespace corvane::runtime {
class Runtime;
}

namespace corvane::shell {

inline constexpr char kWindowKeyPrefix[] = "native_window_v1.";
inline constexpr char kWindowPreferencesUnavailable[] = "Window preferences are unavailable.";

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One usable display.
struct Screen {
  std::string id;       // stable digest, lowercase hyphenated
  std::string display;  // the UI layer's display identifier
  Rect bounds;
  Rect visible;
};

enum class WindowModeCode : std::int64_t { Windowed = 0, Maximized = 1, Fullscreen = 2 };

struct SavedFrame {
  std::string screen;
  std::int64_t left = 0, top = 0, width = 0, height = 0, mode = 0, order = 0;
  bool operator==(const SavedFrame&) const = default;
  // The absolute bounds on `screen`, at least 420 x 500 and inside its visible area.
  Rect rect(const Screen& screen) const;
  bool valid() const;
};

struct MemoryState {
  std::optional<std::int64_t> pending_mode;
  std::vector<SavedFrame> frames;  // oldest first
  std::uint64_t revision = 0;
  bool dirty = false;

  static MemoryState from_rows(const std::vector<std::pair<std::string, std::int64_t>>& rows);
  // Replaces the screen's frame with `frame` as the newest; at most 8; orders renumbered.
  void record(SavedFrame frame);
};

struct Placement {
  std::string display;
  std::int64_t mode = 0;
  Rect bounds;
};

// What the UI layer reports of a window.
struct WindowGeometry {
  std::optional<std::string> display;
  WindowModeCode kind = WindowModeCode::Windowed;  // windowed, maximized or full screen
  Rect bounds;                                     // the restore bounds unless windowed
  bool maximized = false;                          // windowed but filling the display
};

// Builds usable screens; displays with bad geometry or no id are left out.
std::vector<Screen> usable_screens(std::vector<Screen> displays);

class WindowMemory : public std::enable_shared_from_this<WindowMemory> {
 public:
  // Reads the saved frames (an unreadable store starts empty) and starts the flush task.
  static std::shared_ptr<WindowMemory> create(std::shared_ptr<local_store::LocalStore> store,
                                              runtime::Runtime& runtime);
  WindowMemory(std::shared_ptr<local_store::LocalStore> store, MemoryState state);

  std::optional<Placement> opening(const std::vector<Screen>& screens,
                                   const std::optional<std::string>& primary);
  void capture(const WindowGeometry& window, const std::vector<Screen>& screens);
  // The size a windowed window shrinks to so it fits its display; none when it fits.
  static std::optional<std::pair<double, double>> constrain_size(
      const WindowGeometry& window, const std::vector<Screen>& screens);
  std::expected<void, std::string> flush();

  MemoryState state_copy();
  runtime::WatchReceiver<std::uint64_t> changes() const { return changed_rx_; }

 private:
  WindowMemory(
      std::shared_ptr<local_store::LocalStore> store, MemoryState state,
      std::pair<runtime::WatchSender<std::uint64_t>, runtime::WatchReceiver<std::uint64_t>> signal);
  // The recorded revision when the window's placement was new.
  std::optional<std::uint64_t> record(const WindowGeometry& window, const Screen& screen);

  std::shared_ptr<local_store::LocalStore> store_;
  runtime::WatchSender<std::uint64_t> changed_;
  runtime::WatchReceiver<std::uint64_t> changed_rx_;
  common::PoisonableMutex<MemoryState> state_;
  common::PoisonableMutex<> flushing_;
};

}  // namespace corvane::shell
