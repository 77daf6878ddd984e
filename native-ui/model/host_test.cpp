/*
 * Checks HostAction as a value and Host as the interface it is sent through. The tests pin the tag
 * of every variant, show that copies own their strings and that equality covers the fields, and
 * then dispatch one action twice through a base-class pointer.
 */
#include "native-ui/model/host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::model {
namespace {

TEST(HostAction, TagsFollowTheVocabularyOrder) {
  // Each row pairs an action with its expected tag. The tag is the variant index, so an
  // alternative inserted in the middle shifts all later ones and fails here.
  const std::vector<std::pair<HostAction, int>> cases = {
      {HostAction::Refresh{}, 0},
      {HostAction::RefreshStage{true}, 1},
      {HostAction::RefreshLeaderboard{1}, 2},
      {HostAction::LoadMoreWorkouts{7}, 3},
      {HostAction::StopSession{"id"}, 4},
      {HostAction::ResumeTracking{}, 5},
      {HostAction::CorrectRecognition{{"Game", 1, 2}, CorrectionChoice::Undo}, 6},
      {HostAction::SetOpenAtLogin{true}, 7},
      {HostAction::SetTheme{ThemePreference::Dark, 3}, 8},
      {HostAction::SetLanguage{kLanguageVietnamese}, 9},
      {HostAction::SubmitFeedback{1, "text"}, 10},
      {HostAction::CompleteIntroduction{}, 11},
      {HostAction::SendEmailCode{"a@b.c"}, 12},
      {HostAction::VerifyEmailCode{"a@b.c", "123456"}, 13},
      {HostAction::SignInWithProvider{SignInProvider::Apple}, 14},
      {HostAction::RedeemBrowserCode{"code"}, 15},
      {HostAction::CancelSignIn{}, 16},
      {HostAction::ReconnectAccount{}, 17},
      {HostAction::SignOut{}, 18},
      {HostAction::CheckConnection{}, 19},
      {HostAction::ScanHeartRate{}, 20},
      {HostAction::ConnectHeartRate{"hr"}, 21},
      {HostAction::DisconnectHeartRate{}, 22},
      {HostAction::ScanWalkingPad{}, 23},
      {HostAction::ConnectWalkingPad{"pad"}, 24},
      {HostAction::DisconnectWalkingPad{}, 25},
  };
  // A new variant without a row in the table fails this count.
  ASSERT_EQ(cases.size(), HostAction::kVariantCount);
  for (const auto& [action, tag] : cases) EXPECT_EQ(action.tag(), tag);
}

TEST(HostAction, CopiesOwnTheirTexts) {
  HostAction original = HostAction::VerifyEmailCode{"a@b.co", "123456"};
  const HostAction copy = original;
  // The original is changed after the copy was made; shared text would show the change in the
  // copy.
  std::get<HostAction::VerifyEmailCode>(original.action).email = "changed@b.co";
  std::get<HostAction::VerifyEmailCode>(original.action).code.clear();
  const auto* verify = copy.get<HostAction::VerifyEmailCode>();
  // get returns null for any other variant, so this must hold before the pointer is used.
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->email, "a@b.co");
  EXPECT_EQ(verify->code, "123456");
}

TEST(HostAction, ThemeWithAHigherRevisionIsAnotherAction) {
  const HostAction first = HostAction::SetTheme{ThemePreference::Dark, 1};
  const HostAction second = HostAction::SetTheme{ThemePreference::Dark, 2};
  // The theme is the same in both, so revision 1 against 2 alone makes them unequal.
  EXPECT_NE(first, second);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(first, HostAction(HostAction::SetTheme{ThemePreference::Dark, 1}));
}

class RecordingHost : public Host {
 public:
  void dispatch(HostAction action) override { received.push_back(std::move(action)); }
  std::vector<HostAction> received;
};

TEST(Host, WindowsHoldTheInterfaceAndSendFreshCopies) {
  auto recording = std::make_shared<RecordingHost>();
  // Both pointers share one object: host sends through the interface, recording reads what
  // arrived.
  std::shared_ptr<Host> host = recording;
  const HostAction button_action = HostAction::ConnectHeartRate{"strap-1"};
  host->dispatch(button_action);
  // dispatch takes its action by value, so the const original is copied for each call and can be
  // sent again.
  host->dispatch(button_action);
  ASSERT_EQ(recording->received.size(), 2u);
  EXPECT_EQ(recording->received[0], button_action);
  EXPECT_TRUE(recording->received[1].is<HostAction::ConnectHeartRate>());
}

}  // namespace
}  // namespace corvane::model
