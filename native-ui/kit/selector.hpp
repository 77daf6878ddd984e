// The theme and language selectors of the preferences page: a trigger button
// showing the current choice with a chevron, and the rows of the option list
// the root view draws under it. The root view owns which list is open and the
// highlighted row (SelectorState) and reacts to the calls the trigger and the
// rows make on it (SelectorHost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/model/model.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/lifetime.hpp"

namespace corvane::selector {

enum class SelectorKind : std::uint8_t { Theme = 0, Language = 1 };
std::string_view kind_name(SelectorKind kind);
// The element id of the kind's trigger.
std::string_view trigger_id(SelectorKind kind);

// The height of one row of the open list.
inline constexpr float kOptionHeight = 30;

struct SelectorOption {
  std::string label;
  bool selected = false;
};

// Where a trigger was last laid out, in window coordinates: its bounds, and the area it is seen
// in (the page's scroll view), which is where its open list is seen too.
struct TriggerBounds {
  ui::Bounds bounds;
  ui::Bounds view;
  bool operator==(const TriggerBounds&) const = default;
};

// Focus handles and last trigger bounds, made once per root view.
struct SelectorFocus {
  std::shared_ptr<std::optional<TriggerBounds>> theme_bounds;
  std::shared_ptr<std::optional<TriggerBounds>> language_bounds;
  ui::FocusHandle theme;     // tab stop, tab index 70
  ui::FocusHandle language;  // tab stop, tab index 73
  ui::FocusHandle menu;      // the open option list

  static SelectorFocus create();
  const ui::FocusHandle& trigger(SelectorKind kind) const {
    return kind == SelectorKind::Theme ? theme : language;
  }
  const std::shared_ptr<std::optional<TriggerBounds>>& bounds(SelectorKind kind) const {
    return kind == SelectorKind::Theme ? theme_bounds : language_bounds;
  }
};

// The root view's selector state.
struct SelectorState {
  std::optional<SelectorKind> open;
  std::size_t highlighted = 0;

  // Opens this kind's list with its current value highlighted, or closes it
  // when it is the one open. True when the list was opened (the caller moves
  // focus to the menu handle).
  bool toggle(SelectorKind kind, std::size_t current_value);
};

// What the trigger and the rows call on the root view. The elements reach the
// host through a weak reference, so a tree that outlives its view does nothing.
class SelectorHost {
 public:
  SelectorHost() = default;
  // A copy is a new host with its own lifetime.
  SelectorHost(const SelectorHost&) : lifetime_(this) {}
  SelectorHost& operator=(const SelectorHost&) { return *this; }
  virtual ~SelectorHost() = default;
  ui::WeakRef<SelectorHost> selector_host_ref() const { return lifetime_.ref(); }

  virtual void toggle_selector(SelectorKind kind, ui::Window& window) = 0;
  virtual void selector_trigger_key(SelectorKind kind, ui::KeyDownEvent& event,
                                    ui::Window& window) = 0;
  virtual void choose_selector_option(SelectorKind kind, std::size_t index, ui::Window& window) = 0;
  // The trigger of the open list is no longer seen whole where it was laid out.
  virtual void selector_left_view(SelectorKind kind, ui::Window& window) = 0;

 private:
  ui::Lifetime<SelectorHost> lifetime_{this};
};

// The dark look of the selectors: the theme preference, or the system's for System.
bool selector_dark(model::ThemePreference theme, bool system_dark);

// The trigger.
ui::Element render_selector(SelectorKind kind, std::string label,
                            const std::vector<SelectorOption>& options, bool dark, bool expanded,
                            const SelectorFocus& focus, SelectorHost& host);

// One row of the open option list.
ui::Element selector_option(SelectorKind kind, std::size_t index, const SelectorOption& option,
                            bool highlighted, bool dark, SelectorHost& host);

}  // namespace corvane::selector
