// Renders every screen in light and dark, at 420 x 500, 1040 x 700 and
// 1440 x 900, in each language, to gallery/screens/ in the test's working
// directory (build/native-ui) for a person to look over.
#include <gtest/gtest.h>

#include <filesystem>

#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/test_fixture.hpp"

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

}  // namespace
}  // namespace corvane::native_ui
