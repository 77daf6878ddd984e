#include "native-ui/kit/init.hpp"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>

#include <algorithm>

#include "native-ui/kit/actions.hpp"
#include "native-ui/kit/input.hpp"
#include "native-ui/resources/fonts.hpp"
#include "platform/ui/headless.hpp"

namespace corvane::native_ui {
namespace {

TEST(Init, RegistersTheFontsAndTheBindings) {
  auto& app = ui::headless_app();
  app.keymap().clear();
  init(app);
  EXPECT_EQ(embedded_fonts().size(), 14u);
  auto families = ui::App::font_families();
  for (const char* f : {"Bebas Neue", "Outfit", "Ionicons", "Be Vietnam Pro"})
    EXPECT_NE(std::find(families.begin(), families.end(), f), families.end()) << f;
  // The icon font carries the companion's code points.
  QFont icons("Ionicons");
  QFontMetricsF m(icons);
  for (char32_t cp : {U'\uF232', U'\uF4AA', U'\uF4F6', U'\uF518'}) EXPECT_TRUE(m.inFontUcs4(cp));
  // What Outfit lacks comes from Be Vietnam Pro, not from a system face.
  EXPECT_TRUE(QFont::substitutes("Outfit").contains("Be Vietnam Pro", Qt::CaseInsensitive));
  QFont vietnamese("Be Vietnam Pro");
  for (char32_t cp : {U'\u1EA1', U'\u01A1', U'\u2192', U'\u202F'})
    EXPECT_TRUE(QFontMetricsF(vietnamese).inFontUcs4(cp)) << static_cast<unsigned>(cp);

  const auto& bindings = app.keymap().bindings();
  ASSERT_EQ(bindings.size(), 35u);
  EXPECT_EQ(bindings[0].action, kFocusNext);
  EXPECT_TRUE(bindings[0].context.empty());
  EXPECT_EQ(bindings[4].action, input::kInputSubmit);
  EXPECT_EQ(bindings[4].context, input::kKeyContext);
  // "cmd" is Control here; undo has no separate Control form, so it stays one binding.
  auto enter =
      app.keymap().match(*ui::Keystroke::parse("enter"), {"CorvaneNativeUi", "CorvaneTextInput"});
  ASSERT_FALSE(enter.empty());
  EXPECT_EQ(enter.front(), input::kInputSubmit);
  auto undo = app.keymap().match(*ui::Keystroke::parse("ctrl-z"), {"CorvaneTextInput"});
  EXPECT_EQ(undo, (std::vector<std::string>{std::string(input::kInputUndo)}));
  EXPECT_TRUE(app.keymap().match(*ui::Keystroke::parse("up"), {"CorvaneTextInput"}).empty());
}

// The text system prepared ahead of the window, as a start does: the companion's fonts are
// registered on the preparing thread and are there once the window registers them.
TEST(Init, RegistersTheFontsPreparedAhead) {
  auto& app = ui::headless_app();
  ui::App::prepare_fonts(embedded_fonts());
  register_fonts(app);
  const auto families = ui::App::font_families();
  for (const char* f : {"Bebas Neue", "Outfit", "Ionicons", "Be Vietnam Pro"})
    EXPECT_NE(std::find(families.begin(), families.end(), f), families.end()) << f;
}

}  // namespace
}  // namespace corvane::native_ui
