#include "native-app/host/preview_host.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
// After the helpers it relies on.
#include "native-app/host/host_fixture.hpp"
#include "native-app/updates/status.hpp"
#include "tests/support/standings_fixture.hpp"

namespace corvane::host::testing {
namespace {

using A = model::HostAction;

TEST_F(HostTest, AFullMainLaneRefusesAndTheControlLaneOvertakesQueuedActions) {
  start();
  ASSERT_TRUE(model().discovery.is(model::LoadKind::Ready));
  // The correction waits for the test's go, holding the worker.
  host_->dispatch(
      A::CorrectRecognition{model::AppIdentity{"game", 1, 2}, model::CorrectionChoice::Game});
  settle();
  for (int i = 0; i < 24; ++i) host_->dispatch(A::SetLanguage{model::Language::Vietnamese});
  EXPECT_FALSE(model().notice);
  host_->dispatch(A::SetLanguage{model::Language::Portuguese});
  EXPECT_EQ(model().notice, "The native host is busy. Wait for the current operation, then retry.");

  host_->shutdown();  // its command goes on the control lane, behind nothing
  script_->correction_go->notify_one();
  settle();
  EXPECT_EQ(model().preferences.language, model::Language::English);
  EXPECT_EQ(query("SELECT count(*) FROM settings WHERE key LIKE 'native_language_%'"), 0);
  EXPECT_FALSE(host_->enqueue(Command::Resume{}));
  EXPECT_EQ(model().notice, "The native host has stopped.");
  host_->dispatch(A::SetLanguage{model::Language::Portuguese});  // dropped after shut-down
  EXPECT_EQ(model().notice, "The native host has stopped.");
}

TEST_F(HostTest, AStopFromTheHostIsSavedAndShownAsPausedHistory) {
  start();
  test::ChildProcess child({"/bin/sleep", "30"});
  recognise({&child});
  host_->set_window_visible(true);
  dispatch(A::Refresh{});
  auto shown = model();
  ASSERT_TRUE(shown.active_session && shown.active_session->id);
  EXPECT_TRUE(shown.sessions.is(model::LoadKind::Empty));

  dispatch(A::StopSession{*shown.active_session->id});
  EXPECT_FALSE(host_->tracking_control_in_flight());
  EXPECT_EQ(query("SELECT count(*) FROM sessions WHERE end_reason = 'user_stopped'"), 1);

  dispatch(A::Refresh{});
  shown = model();
  EXPECT_FALSE(shown.active_session);
  ASSERT_TRUE(shown.automatic);
  EXPECT_EQ(shown.automatic->kind, model::AutomaticKind::Paused);
  ASSERT_TRUE(shown.sessions.value());
  ASSERT_EQ(shown.sessions.value()->size(), 1u);
  EXPECT_EQ(shown.sessions.value()->front().key, "sleep");
  EXPECT_EQ(shown.sessions.value()->front().end_reason, 0);  // user_stopped
}

TEST_F(HostTest, ANewAccountEpochHidesTheDevicesOfTheOldOne) {
  start();
  dispatch(A::ScanHeartRate{});
  dispatch(A::ScanWalkingPad{});
  auto shown = model();
  // No Bluetooth in this build: the scans fail with the no-adapter message.
  EXPECT_EQ(shown.heart_rate.phase, 8);
  EXPECT_EQ(shown.heart_rate.message, "desktop.heartRateMessageNoAdapter");
  EXPECT_EQ(shown.walking_pad.message, "desktop.walkingPadMessageNoAdapter");

  auto out = hub_->interrupt_sign_out();
  ASSERT_TRUE(out) << out.error();
  runtime_.block_on(out->finish());
  settle();
  shown = model();
  EXPECT_EQ(shown.heart_rate, model::HeartRateModel{});
  EXPECT_EQ(shown.walking_pad, model::WalkingPadModel{});
}

TEST_F(HostTest, ConnectionCheckFollowsTheConfigurationReply) {
  struct Case {
    const char* name;
    Reply reply;
    model::ConnectionStatus status;
    std::string detail;
    std::array<bool, 4> flags;  // e-mail code, Google, Riot, Apple
  };
  std::string padded = kConfig;
  padded.resize(131'072, ' ');
  const std::string version2 =
      R"({"minVersion":"1.0.0","emailOtpEnabled":true,)"
      R"("riotOauthSignInEnabled":true,"ddragonVersion":"14.1.0","desktopAuth":{"version":2,)"
      R"("google":true,"riot":true,"apple":true,"emailOtp":true}})";
  const std::vector<Case> cases = {
      {"accepted",
       Reply::json(kConfig),
       model::ConnectionStatus::Connected,
       "Production connected",
       {true, true, true, false}},
      {"at the size limit",
       Reply::json(padded),
       model::ConnectionStatus::Connected,
       "Production connected",
       {true, true, true, false}},
      {"newer sign-in version",
       Reply::json(version2),
       model::ConnectionStatus::Connected,
       "Production connected",
       {false, false, false, false}},
      {"over the size limit",
       Reply::json(padded + " "),
       model::ConnectionStatus::Error,
       "Production config response exceeded the size limit.",
       {}},
      {"not JSON",
       Reply{200, {{"content-type", "text/json"}}, kConfig},
       model::ConnectionStatus::Error,
       "Production config did not return JSON.",
       {}},
      {"server error",
       Reply::json(kConfig, 503),
       model::ConnectionStatus::Error,
       "Production config returned HTTP 503.",
       {}},
  };
  start();
  host_->set_window_visible(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/app/config", c.reply);
    dispatch(A::CheckConnection{});
    const auto shown = model();
    EXPECT_EQ(shown.connection, c.status);
    EXPECT_EQ(shown.connection_detail, c.detail);
    const std::array<bool, 4> flags = {shown.account.email_code_enabled,
                                       shown.account.google_enabled, shown.account.riot_enabled,
                                       shown.account.apple_enabled};
    EXPECT_EQ(flags, c.flags);
  }
}

TEST_F(HostTest, StandingsRepliesThatBreakTheRulesFailWithTheirTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> failure;
  };
  const std::string body = test::standings_reply(3);
  std::string padded = body;
  padded.resize(524'288, ' ');
  auto typed = [&](const char* type) { return Reply{200, {{"content-type", type}}, body}; };
  const std::vector<Case> cases = {
      {"with a charset", typed("application/json; charset=utf-8"), std::nullopt},
      {"at the size limit", Reply::json(padded), std::nullopt},
      {"over the size limit", Reply::json(padded + " "), "Standings exceeded the size limit."},
      {"longer type", typed("application/jsonp"), "Standings did not return JSON."},
      {"other case", typed("Application/JSON"), "Standings did not return JSON."},
      {"server error", Reply::json(body, 503), "Standings returned HTTP 503."},
  };
  start();
  host_->set_window_visible(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/fitness/leaderboard/global", c.reply);
    dispatch(A::RefreshLeaderboard{0});
    const auto board = model().leaderboard;
    if (c.failure) {
      ASSERT_TRUE(board.is(model::LoadKind::Failed));
      EXPECT_EQ(*board.text(), *c.failure);
    } else {
      ASSERT_TRUE(board.value());
      EXPECT_EQ(board.value()->entries.size(), 3u);
    }
  }
  EXPECT_EQ(server_.received("/fitness/leaderboard/global").at(0).target,
            "/fitness/leaderboard/global?type=minutes&limit=100");
}

TEST_F(HostTest, RefreshesWaitForAVisibleWindow) {
  start();
  dispatch(A::RefreshLeaderboard{0});
  dispatch(A::CheckConnection{});
  EXPECT_TRUE(server_.received("/fitness/leaderboard/global").empty());
  EXPECT_EQ(server_.received("/app/config").size(), 1u);  // only start-up's check
}

TEST_F(HostTest, UpdateEventsSetTheDownloadLineAndAnnouncedTexts) {
  using updates::Status;
  struct Case {
    updates::UpdateEvent event;
    std::optional<std::pair<std::string, std::uint8_t>> download;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {{Status::downloading("2.0.0", 40), 1},
       std::pair(std::string("2.0.0"), std::uint8_t{40}),
       std::nullopt},
      {{Status::failed("Offline."), 0}, std::nullopt, std::nullopt},
      {{Status::checking(), 1}, std::nullopt, std::nullopt},
      {{Status::failed("Offline."), 1}, std::nullopt, Status::failed("Offline.").message()},
  };
  start();
  for (const auto& c : cases) {
    host_->set_update_status(c.event);
    const auto shown = model();
    EXPECT_EQ(shown.update_download, c.download);
    EXPECT_EQ(shown.notice, c.notice);
  }
}

TEST_F(HostTest, ReportsAreCheckedBeforeTheyAreQueued) {
  start();
  dispatch(A::SubmitFeedback{1, "Hello"});
  EXPECT_EQ(model().feedback.phase.failure() ? *model().feedback.phase.failure() : "",
            "Sign in before sending a report.");
  EXPECT_EQ(model().feedback.request_id, 1u);
  dispatch(A::SubmitFeedback{1, "Again"});  // not newer than the failed one: ignored
  EXPECT_EQ(model().feedback.request_id, 1u);
}

}  // namespace
}  // namespace corvane::host::testing
