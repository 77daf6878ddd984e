#pragma once
// Keystrokes, their text notation ("cmd-shift-z") and key bindings.
//
// The notation names modifiers joined by hyphens before the key. "cmd" is the
// platform's primary modifier, which on Linux is Control, so "cmd-c" and
// "ctrl-c" name the same keystroke here.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool function = false;
  bool operator==(const Modifiers&) const = default;
};

struct Keystroke {
  Modifiers modifiers;
  // Lower-case key name: a single character ("a", "1", "/") or a named key
  // ("enter", "tab", "space", "backspace", "delete", "escape", "left",
  // "right", "up", "down", "home", "end", "pageup", "pagedown", "f1"...).
  std::string key;
  bool operator==(const Keystroke&) const = default;

  static std::expected<Keystroke, std::string> parse(std::string_view text);
  std::string to_string() const;
};

// A keystroke bound to a named action, optionally only inside a key context.
struct KeyBinding {
  Keystroke keystroke;
  std::string action;
  std::string context;  // empty: global

  static std::expected<KeyBinding, std::string> make(std::string_view keystroke, std::string action,
                                                     std::string context = {});
};

class Keymap {
 public:
  void add(KeyBinding binding) { bindings_.push_back(std::move(binding)); }
  void add_all(std::vector<KeyBinding> bindings);
  const std::vector<KeyBinding>& bindings() const { return bindings_; }
  void clear() { bindings_.clear(); }

  // The actions bound to the keystroke, best first, for a focus path whose key
  // contexts are given outermost first. A binding in a deeper context beats one
  // in a shallower context or a global one; among equals the later one wins.
  std::vector<std::string> match(const Keystroke& keystroke,
                                 const std::vector<std::string>& contexts) const;

 private:
  std::vector<KeyBinding> bindings_;
};

}  // namespace corvane::ui
