#include "native-app/host/preview_host.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "native-app/host/host_fixture.hpp"
#include "native-app/updates/status.hpp"
#include "native-core/auth/vault.hpp"
#include "native-core/backend/artwork.hpp"
#include "tests/support/backend_replies.hpp"
#include "tests/support/device_testing.hpp"
#include "tests/support/png_fixture.hpp"
#include "tests/support/standings_fixture.hpp"

namespace corvane::host::testing {
namespace {

using A = model::HostAction;

// Holds the worker in a correction until the test releases it.
void hold_worker(PreviewHost& host) {
  host.dispatch(
      A::CorrectRecognition{model::AppIdentity{"game", 1, 2}, model::CorrectionChoice::Game});
}

TEST_F(HostTest, AFullMainLaneRefusesAndTheControlLaneOvertakesQueuedActions) {
  start();
  ASSERT_TRUE(model().discovery.is(model::LoadKind::Ready));
  hold_worker(*host_);
  settle();
  for (int i = 0; i < 24; ++i) host_->dispatch(A::SetLanguage{model::Language::Vietnamese});
  EXPECT_FALSE(model().notice);
  host_->dispatch(A::SetLanguage{model::Language::Portuguese});
  EXPECT_EQ(model().notice, "The native host is busy. Wait for the current operation, then retry.");

  host_->shutdown();  // its command goes on the control lane, behind nothing
  recognition_->correction_go->notify_one();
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
  // A machine without a Bluetooth adapter: the scans fail with the no-adapter message.
  EXPECT_EQ(shown.heart_rate.phase, model::DevicePhase::Failed);
  EXPECT_EQ(shown.heart_rate.message, model::HeartRateMessage::NoAdapter);
  EXPECT_EQ(shown.walking_pad.message, model::WalkingPadMessage::NoAdapter);

  auto out = hub_->interrupt_sign_out();
  ASSERT_TRUE(out) << out.error();
  runtime_.block_on(out->finish());
  settle();
  shown = model();
  EXPECT_EQ(shown.heart_rate, model::HeartRateModel{});
  EXPECT_EQ(shown.walking_pad, model::WalkingPadModel{});
}

// Bluetooth stopping under a connected pad takes the other pads of the last scan off the card,
// and a connect sent from the card as it was leaves the reason on it.
TEST_F(HostTest, BluetoothStoppingUnderAConnectedPadTakesTheListOffTheCard) {
  using ble::fake::Op;
  using ble::fake::Outcome;
  auto central = std::make_shared<ble::fake::Central>();
  auto adapter = central->add_adapter();
  const auto vendor = ble::Uuid::from_u16(0xFE00);
  const std::vector<ble::Characteristic> characteristics = {
      {ble::Uuid::from_u16(0xFE01), vendor, ble::kNotify},
      {ble::Uuid::from_u16(0xFE02), vendor, ble::kWrite}};
  auto pad =
      adapter->add_peripheral("P1", ble::PeripheralProperties{"KS-A1", {vendor}}, characteristics);
  adapter->add_peripheral("P2", ble::PeripheralProperties{"KS-B2", {vendor}}, characteristics);
  options_.bluetooth = central;
  start();
  dispatch(A::ScanWalkingPad{});
  runtime_.advance(12s);
  settle();
  auto shown = model();
  ASSERT_EQ(shown.walking_pad.devices.size(), 2u);
  const std::string other = shown.walking_pad.devices[1].id;
  dispatch(A::ConnectWalkingPad{shown.walking_pad.devices[0].id});
  ASSERT_EQ(model().walking_pad.phase, model::DevicePhase::Waiting);

  // The Bluetooth service leaves: the adapter stops answering, the adapters cannot be listed.
  adapter->set_default(Op::adapter_state, Outcome::fail);
  central->set_default(Op::adapters, Outcome::fail);
  pad->drop_link();
  settle();
  shown = model();
  EXPECT_EQ(shown.walking_pad.phase, model::DevicePhase::Failed);
  EXPECT_EQ(shown.walking_pad.message, model::WalkingPadMessage::Unavailable);
  EXPECT_TRUE(shown.walking_pad.devices.empty());

  dispatch(A::ConnectWalkingPad{other});
  shown = model();
  EXPECT_EQ(shown.walking_pad.phase, model::DevicePhase::Failed);
  EXPECT_EQ(shown.walking_pad.message, model::WalkingPadMessage::Unavailable);
}

// Bluetooth stopping with nothing connected takes both lists off their cards and shows why, with
// nothing asked of either card.
TEST_F(HostTest, BluetoothStoppingWithNothingConnectedTakesBothListsOffTheCards) {
  using ble::fake::Op;
  using ble::fake::Outcome;
  auto central = std::make_shared<ble::fake::Central>();
  auto adapter = central->add_adapter();
  list_both(central, *adapter);
  auto shown = model();

  // The Bluetooth service leaves: the adapter's events end, it stops answering, and the adapters
  // cannot be listed.
  adapter->set_default(Op::adapter_state, Outcome::fail);
  central->set_default(Op::adapters, Outcome::fail);
  adapter->end_events();
  settle();
  shown = model();
  EXPECT_EQ(shown.heart_rate.phase, model::DevicePhase::Failed);
  EXPECT_EQ(shown.heart_rate.message, model::HeartRateMessage::Unavailable);
  EXPECT_TRUE(shown.heart_rate.devices.empty());
  EXPECT_EQ(shown.walking_pad.phase, model::DevicePhase::Failed);
  EXPECT_EQ(shown.walking_pad.message, model::WalkingPadMessage::Unavailable);
  EXPECT_TRUE(shown.walking_pad.devices.empty());
}

// What both cards show after an adapter step: the phase, each card's message, and how many
// devices each lists; nothing is chosen unless the step keeps a connected device.
struct CardsShown {
  model::DevicePhase phase;
  std::optional<model::HeartRateMessage> strap;
  std::optional<model::WalkingPadMessage> pad;
  std::size_t listed;
};

// With nothing connected: switched off, the message shows beside the lists; usable again, it
// goes; unplugged or with Bluetooth stopped, the lists go with the reason.
CardsShown shown_after(devices::testing::AdapterStep step, std::size_t listed) {
  using devices::testing::AdapterStep;
  using HeartRate = model::HeartRateMessage;
  using Pad = model::WalkingPadMessage;
  switch (step) {
    case AdapterStep::SwitchOff:
      return {model::DevicePhase::Failed, HeartRate::BluetoothOff, Pad::BluetoothOff, listed};
    case AdapterStep::SwitchOn:
    case AdapterStep::PlugIn:
    case AdapterStep::StartBluetooth:
      return {model::DevicePhase::Idle, std::nullopt, std::nullopt, listed};
    case AdapterStep::Unplug:
      return {model::DevicePhase::Failed, HeartRate::NoAdapter, Pad::NoAdapter, 0};
    case AdapterStep::StopBluetooth:
      return {model::DevicePhase::Failed, HeartRate::Unavailable, Pad::Unavailable, 0};
  }
  return {};
}

void expect_cards(const model::AppModel& shown, const CardsShown& want, const std::string& at) {
  EXPECT_EQ(shown.heart_rate.phase, want.phase) << at;
  EXPECT_EQ(shown.heart_rate.message, want.strap) << at;
  EXPECT_EQ(shown.heart_rate.devices.size(), want.listed) << at;
  EXPECT_EQ(shown.walking_pad.phase, want.phase) << at;
  EXPECT_EQ(shown.walking_pad.message, want.pad) << at;
  EXPECT_EQ(shown.walking_pad.devices.size(), want.listed) << at;
}

// The host with both cards on a scripted adapter, acting out adapter steps.
class HostCards : public HostTest {
 protected:
  // Acts out the steps under both cards, `listed` devices on each, checking each step.
  void follow_steps(ble::fake::Central& central, const std::shared_ptr<ble::fake::Adapter>& adapter,
                    const char* name, const std::vector<devices::testing::AdapterStep>& steps,
                    std::size_t listed) {
    for (const devices::testing::AdapterStep step : steps) {
      devices::testing::act(step, central, adapter);
      settle();
      const CardsShown want = shown_after(step, listed);
      listed = want.listed;
      const auto shown = model();
      const std::string at = std::string(name) + ", step " + std::to_string(static_cast<int>(step));
      expect_cards(shown, want, at);
      if (want.phase == model::DevicePhase::Idle) {
        EXPECT_FALSE(shown.heart_rate.connected) << at;
        EXPECT_FALSE(shown.walking_pad.connected) << at;
      }
    }
  }
};

// With nothing connected, both cards follow their adapter for as long as their lists stay:
// switched off, the message shows beside each list and goes when it is on again, leaving lists
// that connect; unplugged or with Bluetooth stopped, at any point, both lists go with the
// reason, which goes in turn when the adapter is back, leaving scans that list its devices.
class HostAdapterSequence
    : public HostCards,
      public ::testing::WithParamInterface<devices::testing::AdapterSequence> {};

TEST_P(HostAdapterSequence, BothCardsFollowTheAdapterWhileTheirListsStay) {
  auto central = std::make_shared<ble::fake::Central>();
  auto adapter = central->add_adapter();
  list_both(central, *adapter);
  const auto& sequence = GetParam();
  follow_steps(*central, adapter, sequence.name, sequence.steps, 2);
  if (!devices::testing::usable_after(sequence.steps.back())) return;
  if (model().heart_rate.devices.empty()) {
    dispatch(A::ScanHeartRate{});
    dispatch(A::ScanWalkingPad{});
    runtime_.advance(12s);
    settle();
  }
  const auto listed = model();
  ASSERT_EQ(listed.heart_rate.devices.size(), 2u);
  ASSERT_EQ(listed.walking_pad.devices.size(), 2u);
  dispatch(A::ConnectHeartRate{listed.heart_rate.devices.at(0).id});
  dispatch(A::ConnectWalkingPad{listed.walking_pad.devices.at(0).id});
  EXPECT_EQ(model().heart_rate.phase, model::DevicePhase::Waiting);
  EXPECT_EQ(model().walking_pad.phase, model::DevicePhase::Waiting);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostAdapterSequence,
                         ::testing::ValuesIn(devices::testing::adapter_sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both cards listing nothing and saying why Bluetooth cannot be used (scanned while it was off,
// switched off during the scans, without an adapter, with Bluetooth stopped) follow the adapter
// too: each message is as the adapter is, and goes, offering a scan, once it can be used.
class HostUnlistedSequence
    : public HostCards,
      public ::testing::WithParamInterface<devices::testing::UnlistedSequence> {};

TEST_P(HostUnlistedSequence, BothCardsMessagesFollowTheAdapter) {
  using devices::testing::AdapterStep;
  using devices::testing::Unlisted;
  auto central = std::make_shared<ble::fake::Central>();
  auto adapter = central->add_adapter();
  const auto& sequence = GetParam();
  list_both(central, *adapter);
  // Both cards start again from a scan that lists nothing, and say why.
  AdapterStep cause = AdapterStep::SwitchOff;
  switch (sequence.start) {
    case Unlisted::ScannedWhileOff:
      adapter->set_power(ble::AdapterState::PoweredOff);
      break;
    case Unlisted::ScannedWithoutAdapter:
      cause = AdapterStep::Unplug;
      devices::testing::act(cause, *central, adapter);
      break;
    case Unlisted::ScannedWhileStopped:
      cause = AdapterStep::StopBluetooth;
      devices::testing::act(cause, *central, adapter);
      break;
    case Unlisted::SwitchedOffDuringScan:
      break;
  }
  settle();
  dispatch(A::ScanHeartRate{});
  dispatch(A::ScanWalkingPad{});
  if (sequence.start == Unlisted::SwitchedOffDuringScan) {
    devices::testing::act(AdapterStep::SwitchOff, *central, adapter);
  }
  runtime_.advance(12s);
  settle();
  expect_cards(model(), shown_after(cause, 0), std::string(sequence.name) + ", start");
  EXPECT_TRUE(model().heart_rate.devices.empty());
  follow_steps(*central, adapter, sequence.name, sequence.steps, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostUnlistedSequence,
                         ::testing::ValuesIn(devices::testing::unlisted_sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

// A strap and a pad connected when Bluetooth goes off stay chosen, saying it is off, and are
// connected again when it is back on, as after a dropped link, however often it is switched.
// Switched off again during the wait before that reconnection, both cards say so at once, as
// outside that wait, not once the wait is over; a scan asked while off leaves the chosen devices
// to be reconnected.
TEST_F(HostCards, BothCardsReconnectWhenBluetoothIsBackOn) {
  using devices::testing::AdapterStep;
  auto central = std::make_shared<ble::fake::Central>();
  auto adapter = central->add_adapter();
  list_both(central, *adapter);
  const auto listed = model();
  dispatch(A::ConnectHeartRate{listed.heart_rate.devices.at(0).id});
  dispatch(A::ConnectWalkingPad{listed.walking_pad.devices.at(0).id});
  ASSERT_EQ(model().heart_rate.phase, model::DevicePhase::Waiting);
  ASSERT_EQ(model().walking_pad.phase, model::DevicePhase::Waiting);
  const auto switch_off = [&](const std::string& at) {
    devices::testing::act(AdapterStep::SwitchOff, *central, adapter);
    settle();
    expect_cards(model(), shown_after(AdapterStep::SwitchOff, 2), at + ", off");
    dispatch(A::ScanHeartRate{});
    dispatch(A::ScanWalkingPad{});
    const auto shown = model();
    expect_cards(shown, shown_after(AdapterStep::SwitchOff, 2), at + ", a scan while off");
    EXPECT_EQ(shown.heart_rate.connected, listed.heart_rate.devices.at(0)) << at;
    EXPECT_EQ(shown.walking_pad.connected, listed.walking_pad.devices.at(0)) << at;
  };
  const auto switch_on = [&](const std::string& at) {
    devices::testing::act(AdapterStep::SwitchOn, *central, adapter);
    runtime_.settle();
    const auto shown = model();
    EXPECT_EQ(shown.heart_rate.phase, model::DevicePhase::Reconnecting) << at;
    EXPECT_EQ(shown.heart_rate.message, model::HeartRateMessage::Reconnecting) << at;
    EXPECT_EQ(shown.walking_pad.phase, model::DevicePhase::Reconnecting) << at;
    EXPECT_EQ(shown.walking_pad.message, model::WalkingPadMessage::Reconnecting) << at;
  };
  for (int i = 0; i < 5; ++i) {
    const std::string at = "cycle " + std::to_string(i);
    switch_off(at);
    switch_on(at);
    if (i % 2 == 1) {
      // The wait before the reconnection lasts 2 s; each settle() lets 1 s pass.
      switch_off(at + ", during the wait");
      switch_on(at + ", during the wait");
    }
    runtime_.advance(2s);
    settle();
    const auto shown = model();
    EXPECT_EQ(shown.heart_rate.phase, model::DevicePhase::Waiting) << at;
    EXPECT_EQ(shown.walking_pad.phase, model::DevicePhase::Waiting) << at;
    EXPECT_EQ(shown.heart_rate.connected, listed.heart_rate.devices.at(0)) << at;
    EXPECT_EQ(shown.walking_pad.connected, listed.walking_pad.devices.at(0)) << at;
  }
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
  const std::string version2 = test::backend_config({.desktop_auth = 2, .apple = true});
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

// A start held for its window's first frame, which is painted (true) or never is (false).
class HeldStart : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldStart, AsksTheBackendOnceTheFirstFrameIsPaintedOrAtTheLimit) {
  const bool painted = GetParam();
  const std::string standings = "/fitness/leaderboard/global";
  server_.on("GET", standings, Reply::json(test::standings_reply(3)));
  options_.backend_after_first_frame = true;
  start();  // 1 s after the host was built
  host_->set_window_visible(true);
  dispatch(A::RefreshLeaderboard{0});  // 2 s
  EXPECT_TRUE(server_.received("/app/config").empty());
  EXPECT_TRUE(server_.received(standings).empty());
  EXPECT_EQ(model().connection, model::ConnectionStatus::Checking);
  if (painted) {
    host_->start_settled();
    settle();
  } else {
    runtime_.advance(PreviewHost::kStartSettleLimit - 2s - 1ms);
    runtime_.settle();
    EXPECT_TRUE(server_.received("/app/config").empty());
    runtime_.advance(1ms);
    runtime_.settle();
  }
  EXPECT_EQ(server_.received("/app/config").size(), 1u);
  EXPECT_EQ(server_.received(standings).size(), 1u);
  EXPECT_EQ(model().connection, model::ConnectionStatus::Connected);
  ASSERT_TRUE(model().leaderboard.value());
  EXPECT_EQ(model().leaderboard.value()->entries.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Painted, HeldStart, ::testing::Bool());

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

TEST_F(HostTest, OneTrackingControlAtATimeAndARefusedOneLeavesTheWayOpen) {
  start();
  ASSERT_TRUE(model().automatic);
  hold_worker(*host_);
  settle();
  host_->dispatch(A::ResumeTracking{});
  EXPECT_TRUE(host_->tracking_control_in_flight());
  EXPECT_TRUE(model().automatic->control_pending);
  host_->dispatch(A::ResumeTracking{});
  EXPECT_EQ(model().automatic->detail, "A tracking control is already being applied.");
  recognition_->correction_go->notify_one();
  settle();
  EXPECT_FALSE(host_->tracking_control_in_flight());
  EXPECT_FALSE(model().automatic->control_pending);

  hold_worker(*host_);
  settle();
  for (int i = 0; i < 24; ++i) host_->dispatch(A::CompleteIntroduction{});
  host_->dispatch(A::StopSession{"session"});
  EXPECT_FALSE(host_->tracking_control_in_flight());
  EXPECT_FALSE(model().automatic->control_pending);
  EXPECT_EQ(model().automatic->detail,
            "The tracking control was not queued. Wait for the native host and retry.");
  recognition_->correction_go->notify_one();
  settle();
}

TEST_F(HostTest, ARestoredAccountIsProjectedAndSigningOutClearsIt) {
  const auth::SavedSession saved{auth::cookies::SessionCookie{"saved-cookie", 4'000'000'000},
                                 auth::AccountUser{"u-1", "Ana", "ana@example.org", "p-1"},
                                 "2999-01-01T00:00:00Z"};
  keys_->put("rid.eradovaruriror.ozodizu.auth", "production-betterauth-session",
             {auth::vault::to_json(saved), "x"});
  server_.on("GET", "/api/auth/get-session", Reply::json(test::kSessionReply));
  server_.on("POST", "/api/auth/sign-out", Reply::json(R"({"success":true})"));
  start();
  auto shown = model();
  EXPECT_EQ(shown.account.status, model::AccountStatus::Authenticated);
  EXPECT_EQ(shown.account.user, (model::AccountUser{"u-1", "Ana", "ana@example.org", true}));
  EXPECT_FALSE(shown.account.busy);
  EXPECT_EQ(host_->generation(), 1u);  // the restored identity is new to the host

  dispatch(A::SignOut{});
  shown = model();
  EXPECT_EQ(shown.account.status, model::AccountStatus::SignedOut);
  EXPECT_FALSE(shown.account.user);
  EXPECT_FALSE(shown.account.busy);
  EXPECT_FALSE(host_->account_request_pending());
}

// A generated step-bridge addon with one slot and an interval of 5 s.
struct StepBridgeAddon {
  explicit StepBridgeAddon(const std::filesystem::path& root)
      : dir(root / "AddOns" / "CorvaneMolvend"),
        payload(root / "AddOns" / "CorvaneMolvendSlot0001" / "Payload.lua") {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "step-bridge-manifest.json")
        << R"({"schemaVersion":1,"slots":1,"intervalSeconds":5,"staleSeconds":15,"interface":110200})";
    std::filesystem::create_directories(payload.parent_path());
    std::ofstream(payload) << "-- generated\n";
  }
  std::string read() const {
    std::ifstream in(payload);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir;
  std::filesystem::path payload;
};

TEST_F(HostTest, TheStepBridgePublishesAtOnceAndEveryInterval) {
  start();
  ::testing::internal::CaptureStderr();
  host_->start_wow_step_bridge(dir_ / "missing");
  settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WoW step bridge could not open the generated addon directory.\n");

  const StepBridgeAddon addon(dir_.path());
  const auto read = [&] { return addon.read(); };
  host_->start_wow_step_bridge(addon.dir);
  runtime_.settle();
  std::string last = read();
  EXPECT_NE(last, "-- generated\n");
  // An idle pad's payload is rewritten on every beat, none skipped: each carries a new time.
  for (int beat = 1; beat <= 10; ++beat) {
    runtime_.advance(5s);
    const std::string now = read();
    EXPECT_NE(now, last) << "beat " << beat;
    last = now;
  }
}

// The pad changes between beats (a disconnect 0.3 s after one, a scan 2.3 s before one) while
// wake-ups come late by varying amounts, as on a busy machine: each change is written at once,
// every beat is written in its phase, and no two payloads are further apart than the interval
// plus the latest wake-up's lateness.
TEST_F(HostTest, TheStepBridgeKeepsItsBeatThroughChangesAndLateWakeUps) {
  start();
  const StepBridgeAddon addon(dir_.path());
  host_->start_wow_step_bridge(addon.dir);
  runtime_.settle();
  const rt::Instant start = runtime_.now();  // the first beat, written at once
  std::string last = "-- generated\n";
  const auto ms = [](rt::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::vector<std::int64_t> writes;  // instants of the writes, in ms from the first
  const auto note_write = [&] {
    std::string now = addon.read();
    if (now == last) return;
    writes.push_back(ms(runtime_.now() - start));
    last = std::move(now);
  };
  note_write();
  // Steps of 10 ms: every beat, wake-up lag and change below falls on a step's end.
  const auto run_to = [&](rt::Duration until) {
    while (runtime_.now() - start < until) {
      runtime_.advance(10ms);
      note_write();
    }
  };

  // Each row ends with a beat, the interval after the previous one, and may hold a change.
  struct Beat {
    rt::Duration lag;  // how late the beat's wake-up comes
    std::optional<rt::Duration> change_at;
    model::HostAction change = A::DisconnectWalkingPad{};
  };
  const std::vector<Beat> beats = {
      {20ms},                                     // 5 s
      {10ms, 5300ms, A::DisconnectWalkingPad{}},  // a disconnect 0.3 s after a beat; 10 s
      {0ms},                                      // 15 s
      {30ms, 17700ms, A::ScanWalkingPad{}},       // a scan 2.3 s before the 20 s beat
      {10ms},                                     // 25 s
      {20ms},                                     // 30 s
      {0ms},                                      // 35 s
  };
  constexpr rt::Duration kInterval = 5s;
  constexpr rt::Duration kLatest = 30ms;
  rt::Duration due{0};
  std::vector<std::int64_t> expected = {0};
  for (const Beat& beat : beats) {
    if (beat.change_at) {
      run_to(*beat.change_at);
      host_->dispatch(beat.change);
      runtime_.settle();
      note_write();
      expected.push_back(ms(*beat.change_at));
    }
    due += kInterval;
    runtime_.set_wake_lag(beat.lag);
    run_to(due + beat.lag);
    expected.push_back(ms(due + beat.lag));
  }

  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_LE(writes[i] - writes[i - 1], ms(kInterval + kLatest))
        << "no payload between " << writes[i - 1] << " ms and " << writes[i] << " ms";
  }
  EXPECT_EQ(writes, expected);
}

// Serves every image as one PNG; the companion catalogue is not there.
class CrestsOnly final : public artwork::ArtworkTransport {
 public:
  rt::Task<std::expected<artwork::TransportResponse, artwork::ArtworkError>> get(
      std::string url, std::size_t) override {
    artwork::TransportResponse response;
    response.status = url.ends_with(".png") ? 200 : 404;
    if (response.status == 200) response.body = test::make_png(16, 16);
    if (response.status != 200) catalogue_requests.fetch_add(1);
    co_return response;
  }
  std::atomic<int> catalogue_requests{0};
};

TEST_F(HostTest, StandingsLoadTheirRankCrestsInTheBackground) {
  auto transport = std::make_shared<CrestsOnly>();
  options_.artwork = std::make_shared<artwork::ArtworkClient>(transport, 128);
  server_.on("GET", "/fitness/leaderboard/global", Reply::json(test::standings_reply(3)));
  start();
  host_->set_window_visible(true);
  dispatch(A::RefreshLeaderboard{0});
  const auto shown = model();
  ASSERT_TRUE(shown.leaderboard.value());
  // Every row has the same tier (one crest) and its own companion, found without a catalogue;
  // the companion loads waited for one catalogue request.
  ASSERT_EQ(shown.artwork.size(), 4u);
  EXPECT_EQ(shown.artwork.begin()->first, model::ArtworkKey::rank_crest("DIAMOND"));
  for (const auto& [key, image] : shown.artwork) EXPECT_FALSE(image.empty());
  EXPECT_EQ(transport->catalogue_requests.load(), 1);

  // Images no row wants any more leave the model with the next standings.
  server_.on("GET", "/fitness/leaderboard/global", Reply::json(test::standings_reply(0)));
  dispatch(A::RefreshLeaderboard{0});
  EXPECT_TRUE(model().artwork.empty());
}

TEST_F(HostTest, PreferencesAreReadAtStartUpAndStoredWhenChanged) {
  start_services();
  auto store = *hub_->store();
  ASSERT_TRUE(store->set_flag("native_theme_light", false));
  ASSERT_TRUE(store->set_flag("native_language_pt", true));
  ASSERT_TRUE(store->set_flag("native_language_vi", true));
  ASSERT_TRUE(store->set_flag("native_onboarding_complete", true));
  start_host(nullptr);
  auto p = model().preferences;
  EXPECT_EQ(p.theme, model::ThemePreference::Dark);
  EXPECT_TRUE(p.dark);
  EXPECT_EQ(p.language, model::Language::Portuguese);  // Portuguese wins over Vietnamese
  EXPECT_EQ(p.onboarding, model::LoadState<bool>::ready(true));

  dispatch(A::SetTheme{model::ThemePreference::System, 3});
  p = model().preferences;
  EXPECT_EQ(p.theme, model::ThemePreference::System);
  EXPECT_TRUE(p.dark);  // follows the system from now on; unchanged until the window says
  EXPECT_EQ(p.theme_revision, 3u);
  EXPECT_EQ(store->flag("native_theme_light").value(), std::nullopt);
  dispatch(A::SetTheme{model::ThemePreference::Light, 2});  // older revision, still stored
  p = model().preferences;
  EXPECT_FALSE(p.dark);
  EXPECT_EQ(p.theme_revision, 3u);

  dispatch(A::SetLanguage{model::Language::English});
  EXPECT_EQ(model().preferences.language, model::Language::English);
  EXPECT_EQ(query("SELECT count(*) FROM settings WHERE key IN ('native_language_pt', "
                  "'native_language_vi') AND value = 0"),
            2);
}

TEST_F(HostTest, ServicesChangesRefreshTheModelOnlyWhileAWindowIsVisible) {
  start();
  test::ChildProcess child({"/bin/sleep", "30"});
  recognise({&child});
  ASSERT_TRUE(hub_->tracking_snapshot()->active);
  EXPECT_FALSE(model().active_session);  // hidden: the change was not followed

  host_->set_window_visible(true);
  settle();
  ASSERT_TRUE(hub_->stop_session(*hub_->tracking_snapshot()->active->upload_id));
  settle();
  ASSERT_TRUE(model().automatic);
  EXPECT_EQ(model().automatic->kind, model::AutomaticKind::Paused);
}

}  // namespace
}  // namespace corvane::host::testing
