// Lays out every screen in light and dark, at 420 x 500, 1040 x 700 and
// 1440 x 900, in each language, and checks the laid-out tree: no text wider or
// taller than its box, no line of a text's box left blank in the picture, no
// element outside the box that holds it, no two siblings on top of each other.
// Each picture is also written to gallery/screens/ in the test's working
// directory (build/native-ui) for a person to look over.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <filesystem>

#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/test_fixture.hpp"
#include "platform/ui/text.hpp"

namespace corvane::native_ui {
namespace {

using testing::Screen;

struct Scene {
  const char* name;
  model::AppModel model;
  Page page = Page::Overview;
};

std::vector<Scene> scenes() {
  std::vector<Scene> out;
  model::AppModel intro = testing::signed_in_model();
  intro.preferences.onboarding = model::LoadState<bool>::ready(false);
  intro.automatic->kind = model::AutomaticKind::StorageError;
  out.push_back({"introduction", intro});
  model::AppModel sign_in = testing::signed_out_model();
  sign_in.notice = "Tracking resumed.";
  out.push_back({"sign-in", sign_in});
  model::AppModel code = testing::signed_out_model();
  code.account.status = model::AccountStatus::CodeSent;
  code.account.email = "ana.lima@example.com";
  out.push_back({"code-sent", code});
  model::AppModel account = testing::full_stage_model();
  account.account.status = model::AccountStatus::ErrorOrOffline;
  account.account.user->riot_linked = false;
  account.account.notice = "Your session expired. Reconnect to keep syncing.";
  account.heart_rate.devices = {{"a", "Polar H10 8A1B"}, {"b", std::nullopt}};
  account.heart_rate.connected = model::HeartRateDevice{"a", "Polar H10 8A1B"};
  account.walking_pad.phase = model::DevicePhase::Failed;
  account.walking_pad.message = model::WalkingPadMessage::ConnectFailed;
  account.update_download = std::make_pair(std::string("1.4.0"), std::uint8_t{42});
  account.preferences.open_at_login_available = true;
  account.preferences.open_at_login = true;
  account.connection = model::ConnectionStatus::Error;
  account.connection_detail = "The server did not answer.";
  account.feedback = {model::FeedbackPhase::Failed{"The network is offline."}, 9};
  out.push_back({"account", account, Page::Account});
  out.push_back({"overview", testing::full_stage_model()});
  model::AppModel idle = testing::signed_in_model();
  idle.automatic->kind = model::AutomaticKind::Paused;
  idle.notice = "Tracking paused from the tray.";
  idle.leaderboard = model::LoadState<model::Leaderboard>::failed("Standings could not load.");
  idle.sessions = model::LoadState<std::vector<model::GameSession>>::loading("Loading sessions…");
  out.push_back({"overview-paused", idle});
  return out;
}

// Half a pixel either way is rounding, not overflow.
constexpr float kSlack = 0.5f;

std::string describe(const ui::Element& e) {
  std::string out = e.get_id().empty() ? e.frame().key : "#" + e.get_id();
  if (e.kind() == ui::Element::Kind::Text) out += " \"" + e.text().substr(0, 40) + "\"";
  return out;
}

std::string text_of(const ui::Bounds& b) {
  char out[96];
  std::snprintf(out, sizeof out, "(%.1f,%.1f %.1fx%.1f)", b.x, b.y, b.width, b.height);
  return out;
}

bool shown(const ui::Element& e) {
  const ui::Bounds& b = e.frame().bounds;
  return e.frame().effective.display != ui::Display::None && b.width > kSlack && b.height > kSlack;
}

bool in_flow(const ui::Element& e) {
  return shown(e) && e.frame().effective.position == ui::Position::Relative;
}

// Whether a band of the picture (32-bit pixels, as a window draws) holds ink: a blank one is all of
// one colour, the ground's.
bool inked(const QImage& picture, const ui::Bounds& band) {
  const QRect area = QRect(static_cast<int>(std::ceil(band.x)), static_cast<int>(std::ceil(band.y)),
                           static_cast<int>(band.width), static_cast<int>(band.height))
                         .intersected(picture.rect());
  if (area.isEmpty()) return false;
  const QRgb ground = picture.pixel(area.topLeft());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      if (std::abs(qRed(line[x]) - qRed(ground)) + std::abs(qGreen(line[x]) - qGreen(ground)) +
              std::abs(qBlue(line[x]) - qBlue(ground)) >
          48)
        return true;
    }
  }
  return false;
}

// A text taller or wider, at its box's width, than the box it was given; and, in the picture, a
// line of its box left blank.
void audit_text(const ui::Element& e, const QImage* picture, std::vector<std::string>& faults) {
  const ui::ResolvedText t = ui::resolve_text(e.frame().text);
  if (t.ellipsis || t.line_clamp > 0) return;  // cut short on purpose
  const ui::Bounds& b = e.frame().bounds;
  const std::optional<float> wrap =
      t.white_space == ui::WhiteSpace::Normal ? std::optional<float>(b.width) : std::nullopt;
  const ui::Size need = ui::measure_text(e.text(), t.font, wrap, t.line_height, 0);
  if (need.width > b.width + kSlack || need.height > b.height + kSlack) {
    faults.push_back(describe(e) + " needs " + std::to_string(need.width) + "x" +
                     std::to_string(need.height) + " in " + std::to_string(b.width) + "x" +
                     std::to_string(b.height));
  }
  if (!picture) return;
  const ui::Bounds& clip = e.frame().clip;
  // Lines wholly in sight, a pixel in from each edge so that a neighbour's ink stays out.
  for (float top = b.y; top + t.line_height <= b.bottom() + kSlack; top += t.line_height) {
    const ui::Bounds band{b.x, top + 1, b.width, t.line_height - 2};
    if (band.y < clip.y || band.bottom() > clip.bottom()) continue;
    if (!inked(*picture, band)) {
      faults.push_back(describe(e) + " " + text_of(b) + " has a blank line at " +
                       std::to_string(top - b.y));
    }
  }
}

bool contains(const ui::Bounds& outer, const ui::Bounds& inner) {
  return inner.x >= outer.x - kSlack && inner.y >= outer.y - kSlack &&
         inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

bool scrolls(const ui::Element& e) {
  const ui::Style& style = e.frame().effective;
  return style.overflow_x == ui::Overflow::Scroll || style.overflow_y == ui::Overflow::Scroll;
}

// Every fault of the laid-out tree below `e`; `holders` are the boxes around it up to the nearest
// scrolling one, which may hold more than it shows. Decorations (a marker, a ring) may reach past
// their box; text may not.
void audit(const ui::Element& e, const QImage* picture, std::vector<const ui::Element*>& holders,
           std::vector<std::string>& faults) {
  if (!shown(e)) return;
  if (e.kind() == ui::Element::Kind::Text) {
    audit_text(e, picture, faults);
    for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
      if (!contains((*it)->frame().bounds, e.frame().bounds)) {
        faults.push_back(describe(e) + " " + text_of(e.frame().bounds) + " spills out of " +
                         describe(**it) + " " + text_of((*it)->frame().bounds));
        break;
      }
    }
  }
  const auto& children = e.get_children();
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!in_flow(children[i])) continue;
    for (std::size_t j = i + 1; j < children.size(); ++j) {
      if (!in_flow(children[j])) continue;
      const ui::Bounds overlap = children[i].frame().bounds.intersect(children[j].frame().bounds);
      if (overlap.width > kSlack && overlap.height > kSlack) {
        faults.push_back(describe(children[i]) + " overlaps " + describe(children[j]));
      }
    }
  }
  if (scrolls(e)) {
    std::vector<const ui::Element*> inside;
    for (const ui::Element& child : children) audit(child, picture, inside, faults);
    return;
  }
  holders.push_back(&e);
  for (const ui::Element& child : children) audit(child, picture, holders, faults);
  holders.pop_back();
}

// The faults of the window's laid-out tree, and of its picture when given.
std::vector<std::string> layout_faults(ui::Window& window, const QImage* picture = nullptr) {
  std::vector<std::string> faults;
  std::vector<const ui::Element*> holders;
  if (const ui::Element* root = window.root()) audit(*root, picture, holders, faults);
  return faults;
}

void render_all(model::Language language, const char* tag) {
  std::filesystem::create_directories("gallery/screens");
  const ui::Size sizes[] = {{420, 500}, {1040, 700}, {1440, 900}};
  for (const Scene& scene : scenes()) {
    for (bool dark : {false, true}) {
      for (ui::Size size : sizes) {
        model::AppModel m = scene.model;
        m.preferences.language = language;
        m.preferences.theme = dark ? model::ThemePreference::Dark : model::ThemePreference::Light;
        Screen s(m, size.width, size.height);
        if (scene.page == Page::Account) s.view->navigate(Page::Account);
        if (std::string(scene.name) == "code-sent") s.view->code_field().set_text("1234");
        auto d = s.driver();
        d.frame();
        std::string path = std::string("gallery/screens/") + scene.name + "-" +
                           (dark ? "dark" : "light") + "-" +
                           std::to_string(static_cast<int>(size.width)) + "x" +
                           std::to_string(static_cast<int>(size.height)) + "-" + tag + ".png";
        ASSERT_TRUE(d.render_png(path)) << path;
        for (const std::string& fault : layout_faults(*s.window, &d.picture()))
          ADD_FAILURE() << path << ": " << fault;
      }
    }
  }
}

TEST(ScreensGallery, English) {
  render_all(resources::kEnglish, "en");
}
TEST(ScreensGallery, Portuguese) {
  render_all(resources::kPortuguese, "pt");
}
TEST(ScreensGallery, Vietnamese) {
  render_all(resources::kVietnamese, "vi");
}

// A language chosen while a screen is shown lays every text out again at once: each scene is
// first drawn in English, then switched, then drawn and checked, at every size.
TEST(ScreensGallery, ALanguageSwitchLaysEverythingOutAgain) {
  std::filesystem::create_directories("gallery/screens");
  const ui::Size sizes[] = {{420, 500}, {1040, 700}, {1440, 900}};
  for (const Scene& scene : scenes()) {
    for (ui::Size size : sizes) {
      for (model::Language language : {resources::kPortuguese, resources::kVietnamese}) {
        model::AppModel m = scene.model;
        m.preferences.language = resources::kEnglish;
        Screen s(m, size.width, size.height);
        if (scene.page == Page::Account) s.view->navigate(Page::Account);
        auto d = s.driver();
        d.frame();
        m.preferences.language = language;
        s.view->replace_model(m);
        d.frame();
        const std::string path = std::string("gallery/screens/") + scene.name + "-switched-" +
                                 std::to_string(static_cast<int>(size.width)) + "x" +
                                 std::to_string(static_cast<int>(size.height)) + "-" +
                                 (language == resources::kPortuguese ? "pt" : "vi") + ".png";
        ASSERT_TRUE(d.render_png(path)) << path;
        for (const std::string& fault : layout_faults(*s.window, &d.picture()))
          ADD_FAILURE() << path << ": " << fault;
      }
    }
  }
}

// A walking-pad scan drawn frame by frame as it runs, the pointer still on the button that began
// it: the scan starts, an unnamed pad is found and then names itself, a second one comes, the scan
// ends. Every frame keeps each text inside its box, and each box no taller than its text.
TEST(ScreensGallery, AWalkingPadScanKeepsEveryTextInItsBox) {
  std::filesystem::create_directories("gallery/screens");
  using model::DevicePhase;
  struct Step {
    DevicePhase phase;
    std::vector<model::WalkingPadDevice> found;
  };
  const model::WalkingPadDevice pad{"p", "KS-ST-A1P"}, other{"q", "KS-HD-Z1D"};
  const Step steps[] = {
      {DevicePhase::Idle, {}},
      {DevicePhase::Scanning, {}},
      {DevicePhase::Scanning, {{"p", std::nullopt}}},
      {DevicePhase::Scanning, {pad}},
      {DevicePhase::Scanning, {pad, other}},
      {DevicePhase::Idle, {pad, other}},
  };
  const ui::Size sizes[] = {{420, 500}, {1040, 700}, {1440, 900}};
  for (const auto& [language, tag] :
       {std::pair{resources::kEnglish, "en"}, std::pair{resources::kPortuguese, "pt"},
        std::pair{resources::kVietnamese, "vi"}}) {
    for (ui::Size size : sizes) {
      model::AppModel m = testing::full_stage_model();
      m.preferences.language = language;
      m.walking_pad = {};
      Screen s(m, size.width, size.height);
      s.view->navigate(Page::Account);
      auto d = s.driver();
      d.hover("scan-walking-pad");
      for (std::size_t i = 0; i < std::size(steps); ++i) {
        m.walking_pad.phase = steps[i].phase;
        m.walking_pad.devices = steps[i].found;
        s.view->replace_model(m);
        const std::string path = "gallery/screens/walking-pad-scan-" + std::to_string(i) + "-" +
                                 std::to_string(static_cast<int>(size.width)) + "x" +
                                 std::to_string(static_cast<int>(size.height)) + "-" + tag + ".png";
        ASSERT_TRUE(d.render_png(path)) << path;
        for (const std::string& fault : layout_faults(*s.window, &d.picture()))
          ADD_FAILURE() << path << ": " << fault;
      }
    }
  }
}

// The audit itself: a line too long for its card, a paragraph too tall for it, a text's box with a
// line more than its text, and a box pushed onto its neighbour.
TEST(ScreensGallery, FindsTextThatOverflowsAndSiblingsThatOverlap) {
  testing::app();
  ui::WindowOptions o;
  o.bounds = ui::Bounds{0, 0, 400, 300};
  auto card = [](std::string id, float height) {
    return ui::div().id(std::move(id)).style([height](ui::Style& st) {
      st.width = ui::px(120);
      st.height = ui::px(height);
      st.margin.bottom = ui::px(10);
    });
  };
  ui::Window window(o, [&](ui::Window&) {
    return ui::div()
        .child(ui::text("Reserved").style([](ui::Style& st) { st.height = ui::px(42); }))
        .child(card("line", 30).child(ui::text("Sincronização automática").style([](ui::Style& st) {
          st.text.white_space = ui::WhiteSpace::NoWrap;
        })))
        .child(
            card("paragraph", 20)
                .child(ui::text("Your session expired. Reconnect to keep syncing your records.")))
        .child(card("fits", 40).child(ui::text("Fits")))
        .child(ui::div().id("a").style([](ui::Style& st) { st.height = ui::px(40); }))
        .child(ui::div().id("b").style([](ui::Style& st) {
          st.height = ui::px(40);
          st.margin.top = ui::px(-20);
        }));
  });
  ui::Headless driver(window);
  driver.frame();
  const std::vector<std::string> faults = layout_faults(window, &driver.picture());
  auto found = [&](std::string_view a, std::string_view b) {
    return std::ranges::any_of(faults, [&](const std::string& f) {
      return f.find(a) != std::string::npos && f.find(b) != std::string::npos;
    });
  };
  EXPECT_TRUE(found("Sincroniza", "needs")) << ::testing::PrintToString(faults);
  EXPECT_TRUE(found("Your session", "spills out of #paragraph"))
      << ::testing::PrintToString(faults);
  EXPECT_TRUE(found("Reserved", "blank line at 21")) << ::testing::PrintToString(faults);
  EXPECT_TRUE(found("#a overlaps #b", "")) << ::testing::PrintToString(faults);
  EXPECT_FALSE(found("Fits", "")) << ::testing::PrintToString(faults);
  EXPECT_EQ(faults.size(), 4u) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace corvane::native_ui
