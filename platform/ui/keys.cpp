/*
 * Reads keystroke notation into modifiers and a lower-case key, writes it back, and finds the
 * actions bound to a keystroke. Bindings are made through the same parser, so bound and pressed
 * keys compare equal however they were spelled. Matching ranks the bindings by how deep their
 * context lies in the focus path and then by the order in which they were added.
 */
#include "platform/ui/keys.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::ui {
namespace {

const std::vector<std::string_view>& named_keys() {
  static const std::vector<std::string_view> keys = {
      "enter", "tab",  "space", "backspace", "delete",   "escape", "left", "right", "up",
      "down",  "home", "end",   "pageup",    "pagedown", "insert", "f1",   "f2",    "f3",
      "f4",    "f5",   "f6",    "f7",        "f8",       "f9",     "f10",  "f11",   "f12"};
  return keys;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes beyond ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Strips one modifier per round until only the key is left: "cmd-shift-z" loses "cmd-", then
// "shift-", and leaves "z". A leading hyphen also ends the loop, so "-a" is taken as a key name
// and refused as unknown.
std::expected<Keystroke, std::string> Keystroke::parse(std::string_view text) {
  Keystroke ks;
  std::string_view rest = text;
  while (true) {
    auto dash = rest.find('-');
    // A trailing "-" is the minus key itself ("cmd--").
    if (dash == std::string_view::npos || dash + 1 == rest.size() || dash == 0) break;
    std::string mod = lower(rest.substr(0, dash));
    if (mod == "cmd" || mod == "ctrl" || mod == "control" || mod == "super" || mod == "secondary")
      ks.modifiers.control = true;
    else if (mod == "alt" || mod == "option")
      ks.modifiers.alt = true;
    else if (mod == "shift")
      ks.modifiers.shift = true;
    else if (mod == "fn")
      ks.modifiers.function = true;
    else
      return std::unexpected("Unknown modifier \"" + mod + "\" in keystroke \"" +
                             std::string(text) + "\".");
    rest.remove_prefix(dash + 1);
  }
  // Case carries no meaning: "A" gives the key "a" without Shift.
  std::string key = lower(rest);
  if (key.empty()) return std::unexpected("Keystroke \"" + std::string(text) + "\" names no key.");
  // A single byte is accepted as it is; anything longer must be a listed name.
  if (key.size() > 1 &&
      std::find(named_keys().begin(), named_keys().end(), key) == named_keys().end())
    return std::unexpected("Unknown key \"" + key + "\" in keystroke \"" + std::string(text) +
                           "\".");
  ks.key = key;
  return ks;
}

// The modifiers come out in a fixed order under one name each, so "shift-cmd-z" is written as
// "ctrl-shift-z" and parses back to an equal keystroke.
std::string Keystroke::to_string() const {
  std::string out;
  if (modifiers.control) out += "ctrl-";
  if (modifiers.alt) out += "alt-";
  if (modifiers.shift) out += "shift-";
  if (modifiers.function) out += "fn-";
  return out + key;
}

std::expected<KeyBinding, std::string> KeyBinding::make(std::string_view keystroke,
                                                        std::string action, std::string context) {
  auto ks = Keystroke::parse(keystroke);
  if (!ks) return std::unexpected(ks.error());
  return KeyBinding{*ks, std::move(action), std::move(context)};
}

void Keymap::add_all(std::vector<KeyBinding> bindings) {
  for (auto& b : bindings) bindings_.push_back(std::move(b));
}

std::vector<std::string> Keymap::match(const Keystroke& keystroke,
                                       const std::vector<std::string>& contexts) const {
  // The action pointers refer into bindings_, which stays unchanged during the call; the strings
  // are copied only once the order is known.
  struct Hit {
    int depth;
    std::size_t order;
    const std::string* action;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    const auto& b = bindings_[i];
    if (!(b.keystroke == keystroke)) continue;
    int depth = -1;
    if (!b.context.empty()) {
      // Searches from the innermost context outwards, so a name that occurs twice counts at its
      // deepest place. A binding whose context is not in the path is dropped, while a global one
      // keeps depth -1 and ranks below the rest.
      for (std::size_t d = contexts.size(); d-- > 0;) {
        if (contexts[d] == b.context) {
          depth = static_cast<int>(d);
          break;
        }
      }
      if (depth < 0) continue;
    }
    hits.push_back({depth, i, &b.action});
  }
  // With the contexts "app" and "editor", an "editor" binding has depth 1, an "app" binding 0 and
  // a global one -1, and they come out in that order. No two hits share an order number, so the
  // result does not depend on the sort being stable.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.order > b.order;
  });
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(*h.action);
  return out;
}

}  // namespace corvane::ui
