/*
 * Exercises the tray menu and the menu bar without showing either. The tray tests compare labels
 * per update status, push choices through real channels, and measure the icon's pixels for
 * contrast and smooth edges against a fresh drawing of the same SVG. The menu bar test walks one
 * MenuBar through changes of status, policy and language, so its steps depend on their order and
 * on the running build count.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

#include "native-app/shell/menu_bar.hpp"
#include "native-app/shell/tray_menu.hpp"

namespace corvane::shell {
namespace {

using updates::Status;
constexpr auto kEn = model::Language::English;
constexpr auto kVi = model::Language::Vietnamese;

TEST(TrayMenu, UpdateItemFollowsTheStatus) {
  using Item = std::optional<std::pair<std::string, bool>>;
  // An empty item means the tray offers no update entry for that status; the menu bar shows its
  // own check item in those cases.
  const std::pair<Status, Item> cases[] = {
      {Status::checking(), std::pair{std::string("Checking for Updates…"), false}},
      {Status::available("2.0"), std::pair{std::string("Download Update"), true}},
      {Status::downloading("2.0", 42), std::pair{std::string("Downloading update… 42%"), false}},
      {Status::downloaded("2.0"), std::pair{std::string("Install Update"), true}},
      {Status::deferred("2.0"), std::pair{std::string("Install Update"), true}},
      {Status::restarting("2.0"), std::pair{std::string("Restarting to Update…"), false}},
      {Status::idle(), std::nullopt},
      {Status::up_to_date(), std::nullopt},
      {Status::failed("x"), std::nullopt},
      {Status::unavailable(), std::nullopt},
  };
  for (const auto& [status, item] : cases) {
    EXPECT_EQ(tray::update_item(status, kEn), item) << static_cast<int>(status.kind);
  }
  const auto [open, quit] = tray::menu_labels("Corvane Molvend", kEn);
  EXPECT_EQ(open, "Open Corvane Molvend");
  EXPECT_EQ(quit, "Quit Corvane Molvend");
  EXPECT_NE(tray::menu_labels("Corvane Molvend", kVi).first, open);
}

// The quit refuses the companion's launches before it is queued, the others leave them be.
TEST(TrayMenu, ChoicesBecomeShellEventsAndQuitAlwaysGetsThrough) {
  auto [channel, rx] = runtime::channel<ShellEvent>(kShellChannelCapacity);
  auto [launches_tx, launches_rx] = runtime::channel<instance::Event>(8);
  const instance::EventSink launches(launches_tx);
  const ShellSender tx(channel, launches);
  tray::handle_choice(tx, tray::kAskFirst);
  tray::handle_choice(tx, tray::kCheck);
  // An unknown choice sends nothing, which the empty receive below confirms after the first two
  // events.
  tray::handle_choice(tx, "something-else");
  EXPECT_EQ(rx.try_recv(), ShellEvent::set_policy(UpdatePolicy::AskFirst));
  EXPECT_EQ(rx.try_recv()->kind, ShellEvent::Kind::CheckForUpdates);
  EXPECT_FALSE(rx.try_recv());
  // Nobody receives during this loop, so the queue fills at eight events.
  for (int i = 0; i < 9; ++i) tray::handle_choice(tx, tray::kOpen);  // the ninth is dropped
  EXPECT_EQ(rx.size(), 8u);
  EXPECT_TRUE(launches.open());
  // The queue is full at this point, yet the quit must still get in, and it must close the
  // launches sink as well.
  tray::handle_choice(tx, tray::kQuit);
  EXPECT_FALSE(launches.open());
  EXPECT_EQ(rx.size(), 8u);
  // Eight events remain, seven opens and then the quit, so one open gave way to it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rx.try_recv(), ShellEvent::open());
  EXPECT_EQ(rx.try_recv(), ShellEvent::quit());
}

// WCAG relative luminance of an 8-bit sRGB grey level.
double luminance(double level) {
  // The three channels of a grey are equal and their weights sum to one, so the linearised level
  // is already the luminance. The panels used below come to about 0.871 for 0xf0 and 0.014 for
  // 0x20.
  const double c = level / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

TEST(TrayMenu, TheIconStandsOutOnLightAndDarkPanels) {
  // With a required ratio of 3, the glyph's luminance may be at most about 0.257 on the light
  // panel, from (0.871 + 0.05) / 3 - 0.05, and must be at least about 0.143 on the dark one.
  for (const auto& [dark, panel] : {std::pair{false, 0xf0}, std::pair{true, 0x20}}) {
    SCOPED_TRACE(dark ? "dark panel" : "light panel");
    auto icon = tray::icon_for(dark);
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ(icon->rgba.size(), std::size_t{44} * 44 * 4);
    std::size_t glyph = 0;
    // Four bytes per pixel, red, green, blue and alpha, hence the step and the pixel index i / 4
    // in the failure message.
    for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
      const double alpha = icon->rgba[i + 3] / 255.0;
      if (alpha < 0.5) continue;  // the antialiased rim
      ++glyph;
      EXPECT_EQ(icon->rgba[i], icon->rgba[i + 1]);
      EXPECT_EQ(icon->rgba[i], icon->rgba[i + 2]);
      // Contrast is judged on the colour as it appears, with the glyph blended over the panel:
      // level 0 at half alpha over 0xf0 shows as 120.
      const double shown = icon->rgba[i] * alpha + panel * (1 - alpha);
      const double a = luminance(shown), b = luminance(panel);
      EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 3.0) << i / 4;
    }
    // Without this count a fully transparent icon would pass, since the loop would skip every
    // pixel.
    EXPECT_GT(glyph, 100u);
  }
}

// The pixels are the icon theme's glyph drawn at their size, smoothly: a stepped drawing has no
// partly covered pixels at its edges.
TEST(TrayMenu, TheIconIsTheThemesGlyphDrawnSmoothly) {
  auto icon = tray::icon_for(false);
  ASSERT_TRUE(icon) << icon.error();
  QSvgRenderer glyph(QStringLiteral(CORVANE_SOURCE_DIR "/resources/icons/") + tray::kSymbolicIcon +
                     ".svg");
  ASSERT_TRUE(glyph.isValid());
  const int size = static_cast<int>(icon->width);
  QImage drawn(size, size, QImage::Format_ARGB32);
  // A new QImage has uninitialised pixels, so it is cleared before the glyph is drawn over it.
  drawn.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixels are read.
    QPainter painter(&drawn);
    painter.setRenderHint(QPainter::Antialiasing);
    glyph.render(&painter);
  }
  std::size_t covered = 0, partly = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Rows follow one another without padding: in a 44-pixel-wide icon the alpha of x = 2, y = 1
      // is byte (44 + 2) * 4 + 3 = 187.
      const int alpha = icon->rgba[(std::size_t(y) * size + x) * 4 + 3];
      EXPECT_NEAR(alpha, qAlpha(drawn.pixel(x, y)), 2) << x << ", " << y;
      covered += alpha > 0;
      partly += alpha > 0 && alpha < 255;
    }
  }
  // More than a quarter of the covered pixels must be partly covered; with 400 covered, 101 are
  // enough and 100 are not.
  EXPECT_GT(partly * 4, covered);
}

TEST(TrayMenu, AboutIsInTheMenuInTheLanguage) {
  EXPECT_EQ(tray::about_label("Corvane Molvend", kEn), "About Corvane Molvend");
  EXPECT_EQ(tray::about_label("Corvane Molvend", model::Language::Portuguese),
            "Sobre o Corvane Molvend");
}

TEST(TrayMenu, IconDecodesToRgba) {
  // A 1 x 1 grey PNG is refused; the embedded icon is exercised by the application test.
  const std::uint8_t grey[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
      0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xaf, 0xa4, 0x71, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto decoded = tray::decode_icon(grey);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "The bundled tray icon must contain RGB pixels.");
  // Data cut off after 20 bytes must come back as an error too; its wording is left open.
  EXPECT_FALSE(tray::decode_icon(std::span<const std::uint8_t>(grey, 20)));
}

TEST(MenuBar, BuildsInTheLanguageAndRebuildsOnlyOnChange) {
  menu_bar::MenuBar bar("Corvane Molvend", true, kEn, UpdatePolicy::Automatic);
  EXPECT_TRUE(bar.refresh());
  ASSERT_EQ(bar.menus().size(), 3u);
  const auto& app = bar.menus()[0];
  EXPECT_EQ(app.title, "Corvane Molvend");
  // Three items come before the update entry and eight after it, which puts the update at index 3
  // and Quit at index 11.
  ASSERT_EQ(app.items.size(), 12u);
  EXPECT_EQ(app.items[0].text, "About Corvane Molvend");
  EXPECT_EQ(app.items[3], (menu_bar::Item{menu_bar::Item::Kind::Action, "Check for Updates…",
                                          actions::kCheckForUpdates, false}));
  EXPECT_EQ(app.items[11].action, actions::kQuitPreview);
  EXPECT_EQ(bar.menus()[2].items.back().action, actions::kClosePreview);
  EXPECT_FALSE(bar.refresh());

  bar.set_status(Status::downloading("2.0", 10));
  EXPECT_TRUE(bar.refresh());
  EXPECT_EQ(bar.menus()[0].items[3],
            (menu_bar::Item{menu_bar::Item::Kind::Action, "Downloading update 2.0",
                            actions::kUpdateBusy, true}));
  bar.set_status(Status::downloading("2.0", 55));
  EXPECT_FALSE(bar.refresh());  // progress alone does not rebuild

  // Two setters followed by one refresh count as a single build. The status now yields the check
  // item, and the policy disables it.
  bar.set_status(Status::idle());
  bar.set_policy(UpdatePolicy::Never);
  EXPECT_TRUE(bar.refresh());
  EXPECT_TRUE(bar.menus()[0].items[3].disabled);
  EXPECT_EQ(bar.menus()[0].items[3].action, actions::kUpdateBusy);

  // A copy, because the next rebuild replaces the menus it is compared with.
  const auto english_edit = bar.menus()[1];
  bar.set_language(model::Language::Portuguese);
  EXPECT_TRUE(bar.refresh());
  EXPECT_NE(bar.menus()[1].title, english_edit.title);
  // The first build, the download, the idle status with the Never policy, and the language change;
  // the two refreshes that returned false add nothing.
  EXPECT_EQ(bar.builds(), 4u);

  menu_bar::MenuBar plain("Corvane Molvend", false, kEn, UpdatePolicy::Automatic);
  plain.refresh();
  // One fewer than above: with updates not configured the entry is left out, not disabled.
  EXPECT_EQ(plain.menus()[0].items.size(), 11u);
}

}  // namespace
}  // namespace corvane::shell
