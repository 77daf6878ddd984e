#pragma once
// Drives a window without a screen (QT_QPA_PLATFORM=offscreen), for tests and
// benchmarks: finds elements by id, reads their layout and accessibility, and
// feeds clicks, keys and input-method compositions through the toolkit's own
// event path.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/app.hpp"
#include "platform/ui/window.hpp"

class QImage;

namespace corvane::ui {

// The process-wide application for tests; created on first use.
App& headless_app();

class Headless {
 public:
  explicit Headless(Window& window) : window_(window) {}

  Window& window() { return window_; }
  // Renders (when needed), lays out and paints.
  void frame() { window_.draw_frame(); }
  // The pipeline's stages alone, for benchmarks: lay out and place the tree
  // (rendering it first when needed), and paint the placed tree again.
  void layout();
  void paint();

  const Element* find(std::string_view id);
  std::optional<Bounds> bounds(std::string_view id);
  std::optional<AccessNode> node(std::string_view id);
  // The element's style with its current hover, pressed and focus looks.
  std::optional<Style> style(std::string_view id);
  std::optional<std::string> focused_id();

  // Pointer input at the centre of an element, or at a point.
  bool click(std::string_view id, Modifiers modifiers = {});
  void click_at(Point p, int click_count = 1, Modifiers modifiers = {});
  void mouse_down(Point p, Modifiers modifiers = {});
  void mouse_move(Point p, bool left_pressed = false);
  void mouse_up(Point p);
  void hover(std::string_view id);
  void scroll(Point p, Point delta);
  // How often the window has asked the desktop to move it with the pointer.
  std::size_t window_moves();

  // Keyboard input: "shift-tab", "cmd-z", "enter"...; type() sends each
  // character as a key press that types it.
  void press(std::string_view keystroke);
  void type(std::string_view text);
  // Input method: an uncommitted composition with the cursor at a UTF-16
  // offset inside it, then the committed text.
  void compose(std::string_view preedit, int cursor);
  void commit(std::string_view text);

  std::expected<void, std::string> render_png(const std::string& path) {
    return window_.render_png(path);
  }
  // The picture of the frame drawn last, as render_png writes it; empty before the first.
  const QImage& picture() const;

 private:
  Window& window_;
};

}  // namespace corvane::ui
