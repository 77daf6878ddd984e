// The widget kit: free builders of ready-styled elements. Each reads no model
// and keeps no state; colours are named palette entries of the light or dark
// theme, looked up at build time. Every interactive element carries an id, an
// accessibility role and label and a tab index; a disabled control keeps a
// dimmed look, drops its hover, pressed and focus looks and its listeners and
// leaves the tab order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/kit/input.hpp"
#include "native-ui/model/host.hpp"
#include "native-ui/resources/resources.hpp"
#include "platform/ui/element.hpp"

namespace corvane::native_ui {

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Link = 2 };
enum class ProviderLook : std::uint8_t { Riot = 0, Google = 1, Apple = 2 };

ui::Element button_base(std::string id, std::string label, ButtonStyle style, bool disabled,
                        int tab_index, bool dark);
// A button whose click, Activate action and accessibility "click" each hand a
// copy of the action to the host; a disabled one has no listeners.
ui::Element host_button(std::string id, std::string label, std::shared_ptr<model::Host> host,
                        model::HostAction action, ButtonStyle style, bool disabled, int tab_index,
                        bool dark);
ui::Element field_label(std::string label, bool dark);
ui::Element setting_row(std::string title, ui::Element control);
ui::Element section_heading(std::string title);
ui::Element quiet(std::string text, bool dark);
ui::Element notice(std::string id, std::string text, bool error, bool dark);
ui::Element status_dot(resources::PaletteName palette_name, bool dark);
ui::Element setting_rule(bool dark);
ui::Element group_surface(bool dark);
// Adds the toggle switch's hover and focus looks to the switch the screen draws.
ui::Element toggle(ui::Element track, bool dark);

// The sign-in provider button: logo, centred label, brand colours.
ui::Element auth_provider_button(std::string id, std::string label, ProviderLook look,
                                 bool provider_dark, std::shared_ptr<model::Host> host,
                                 model::HostAction action, bool disabled, int tab_index, bool dark);
// The round portrait with a letter fallback.
ui::Element avatar(std::string id, std::string name, std::optional<std::string> detail,
                   std::shared_ptr<const ui::RgbaImage> image, model::Language language, bool dark);
// The trimmed name's first character, upper-cased; "?" for a blank name.
std::string initial(std::string_view name);

// The Edit menu of the menu bar.
enum class EditRole : std::uint8_t { Undo, Redo, Cut, Copy, Paste, SelectAll };
struct MenuItem {
  bool separator = false;
  std::string title;
  std::optional<input::TextAction> action;  // the text-field action it sends
  std::optional<EditRole> role;
};
struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};
Menu edit_menu(model::Language language);

// A translation, or "[key]" when no language has it.
std::string tr(model::Language language, std::string_view key);
// The same by 8-bit language code, as stored.
std::string tr(std::uint8_t code, std::string_view key);

}  // namespace corvane::native_ui
