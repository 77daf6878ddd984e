/*
 * Registers the embedded fonts and binds fixed keystrokes to named actions. The font step runs
 * once per process behind a static flag, while the binding step runs on each call and can be used
 * without it. Both hand data built into the program to ui::App, and any error that comes back goes
 * to fatal, so callers get no failure result to check.
 */
#include "native-ui/kit/init.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/resources/fonts.hpp"
#include "platform/common/log.hpp"
#include "platform/ui/app.hpp"

namespace corvane::native_ui {
namespace {

using Binding = std::tuple<std::string, std::string, std::string>;

// Logs first, because abort ends the process without unwinding or running destructors.
[[noreturn]] void fatal(const std::string& what) {
  log::line("Corvane Molvend: " + what);
  std::abort();
}

// Each Binding holds keystroke, action name and key context. The first four have an empty context,
// so they are not tied to a text field; the ones made by text carry kKeyContext. "enter" appears
// in both forms: inside a text field the match puts submit ahead of activate.
std::vector<Binding> first_group() {
  const std::string ctx(input::kKeyContext);
  auto text = [&](const char* ks, std::string_view action) {
    return Binding{ks, std::string(action), ctx};
  };
  return {
      {"tab", std::string(kFocusNext), ""},
      {"shift-tab", std::string(kFocusPrevious), ""},
      {"enter", std::string(kActivate), ""},
      {"space", std::string(kActivate), ""},
      text("enter", input::kInputSubmit),
      text("backspace", input::kInputBackspace),
      text("delete", input::kInputDelete),
      text("left", input::kInputLeft),
      text("right", input::kInputRight),
      text("shift-left", input::kInputSelectLeft),
      text("shift-right", input::kInputSelectRight),
      text("home", input::kInputHome),
      text("end", input::kInputEnd),
      text("shift-home", input::kInputSelectHome),
      text("shift-end", input::kInputSelectEnd),
      text("cmd-a", input::kInputSelectAll),
      text("ctrl-a", input::kInputSelectAll),
      text("cmd-c", input::kInputCopy),
      text("ctrl-c", input::kInputCopy),
      text("cmd-x", input::kInputCut),
      text("ctrl-x", input::kInputCut),
      text("cmd-v", input::kInputPaste),
      text("ctrl-v", input::kInputPaste),
  };
}

// Several keystrokes may share one action: cmd-left gives the same kInputHome as "home" in the
// first group.
std::vector<Binding> second_group() {
  const std::string ctx(input::kKeyContext);
  auto text = [&](const char* ks, std::string_view action) {
    return Binding{ks, std::string(action), ctx};
  };
  return {
      text("cmd-z", input::kInputUndo),
      text("cmd-shift-z", input::kInputRedo),
      text("alt-left", input::kInputWordLeft),
      text("alt-right", input::kInputWordRight),
      text("alt-shift-left", input::kInputSelectWordLeft),
      text("alt-shift-right", input::kInputSelectWordRight),
      text("alt-backspace", input::kInputDeleteWordBackward),
      text("alt-delete", input::kInputDeleteWordForward),
      text("cmd-left", input::kInputHome),
      text("cmd-right", input::kInputEnd),
      text("cmd-shift-left", input::kInputSelectHome),
      text("cmd-shift-right", input::kInputSelectEnd),
  };
}

}  // namespace

void install_key_bindings(ui::App& app) {
  for (const auto& group : {first_group(), second_group()}) {
    if (auto r = app.bind_keys(group); !r) fatal(r.error());
  }
}

void register_fonts(ui::App& app) {
  ui::assert_ui_thread("register_fonts");
  static bool registered = false;
  // The flag belongs to the process, not to the app passed in, so a second App would skip
  // registration too.
  if (registered) return;
  if (auto r = app.register_fonts(embedded_fonts()); !r) fatal(r.error());
  // Outfit has no Vietnamese marks, arrows or narrow no-break space; the
  // matching geometric face fills them in.
  ui::App::add_font_fallback("Outfit", "Be Vietnam Pro");
  // Reached only after success, since fatal does not return.
  registered = true;
}

void init(ui::App& app) {
  register_fonts(app);
  install_key_bindings(app);
}

}  // namespace corvane::native_ui
