// The UI's only way to ask for work: one HostAction handed to Host::dispatch.
//
// Nothing comes back from dispatch; the outcome of an action shows up in a
// later copy of the AppModel (the field it concerns, a notice line, the
// feedback state or a recognition error).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "native-ui/model/model.hpp"

namespace corvane::model {

enum class SignInProvider : std::uint8_t { Google = 0, Riot = 1, Apple = 2 };
enum class CorrectionChoice : std::uint8_t { Game = 0, NotGame = 1, Undo = 2 };

// The UI's command vocabulary, 26 variants. The variant index is the one-byte
// tag (0 to 25); see HostAction::tag.
struct HostAction {
  struct Refresh {
    bool operator==(const Refresh&) const = default;
  };
  struct RefreshStage {
    bool force = false;
    bool operator==(const RefreshStage&) const = default;
  };
  struct RefreshLeaderboard {
    std::uint8_t metric = 0;  // 0 validated minutes, any other value steps
    bool operator==(const RefreshLeaderboard&) const = default;
  };
  struct LoadMoreWorkouts {
    std::uint64_t cursor = 0;
    bool operator==(const LoadMoreWorkouts&) const = default;
  };
  struct StopSession {
    std::string session_id;
    bool operator==(const StopSession&) const = default;
  };
  struct ResumeTracking {
    bool operator==(const ResumeTracking&) const = default;
  };
  struct CorrectRecognition {
    AppIdentity app;
    CorrectionChoice choice = CorrectionChoice::Game;
    bool operator==(const CorrectRecognition&) const = default;
  };
  struct SetOpenAtLogin {
    bool enabled = false;
    bool operator==(const SetOpenAtLogin&) const = default;
  };
  struct SetTheme {
    ThemePreference theme = ThemePreference::System;
    std::uint64_t revision = 0;
    bool operator==(const SetTheme&) const = default;
  };
  struct SetLanguage {
    Language language = Language::English;
    bool operator==(const SetLanguage&) const = default;
  };
  struct SubmitFeedback {
    std::uint64_t request_id = 0;
    std::string message;
    bool operator==(const SubmitFeedback&) const = default;
  };
  struct CompleteIntroduction {
    bool operator==(const CompleteIntroduction&) const = default;
  };
  struct SendEmailCode {
    std::string email;
    bool operator==(const SendEmailCode&) const = default;
  };
  struct VerifyEmailCode {
    std::string email;
    std::string code;
    bool operator==(const VerifyEmailCode&) const = default;
  };
  struct SignInWithProvider {
    SignInProvider provider = SignInProvider::Google;
    bool operator==(const SignInWithProvider&) const = default;
  };
  struct RedeemBrowserCode {
    std::string code;
    bool operator==(const RedeemBrowserCode&) const = default;
  };
  struct CancelSignIn {
    bool operator==(const CancelSignIn&) const = default;
  };
  struct ReconnectAccount {
    bool operator==(const ReconnectAccount&) const = default;
  };
  struct SignOut {
    bool operator==(const SignOut&) const = default;
  };
  struct CheckConnection {
    bool operator==(const CheckConnection&) const = default;
  };
  struct ScanHeartRate {
    bool operator==(const ScanHeartRate&) const = default;
  };
  struct ConnectHeartRate {
    std::string device_id;
    bool operator==(const ConnectHeartRate&) const = default;
  };
  struct DisconnectHeartRate {
    bool operator==(const DisconnectHeartRate&) const = default;
  };
  struct ScanWalkingPad {
    bool operator==(const ScanWalkingPad&) const = default;
  };
  struct ConnectWalkingPad {
    std::string device_id;
    bool operator==(const ConnectWalkingPad&) const = default;
  };
  struct DisconnectWalkingPad {
    bool operator==(const DisconnectWalkingPad&) const = default;
  };

  // In tag order: the index of each alternative is its tag.
  using Variant =
      std::variant<Refresh, RefreshStage, RefreshLeaderboard, LoadMoreWorkouts, StopSession,
                   ResumeTracking, CorrectRecognition, SetOpenAtLogin, SetTheme, SetLanguage,
                   SubmitFeedback, CompleteIntroduction, SendEmailCode, VerifyEmailCode,
                   SignInWithProvider, RedeemBrowserCode, CancelSignIn, ReconnectAccount, SignOut,
                   CheckConnection, ScanHeartRate, ConnectHeartRate, DisconnectHeartRate,
                   ScanWalkingPad, ConnectWalkingPad, DisconnectWalkingPad>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  template <class A>
  requires std::is_constructible_v<Variant, A&&> HostAction(A&& action)
      : action(std::forward<A>(action)) {}

  std::uint8_t tag() const { return static_cast<std::uint8_t>(action.index()); }
  template <class A>
  bool is() const {
    return std::holds_alternative<A>(action);
  }
  template <class A>
  const A* get() const {
    return std::get_if<A>(&action);
  }

  bool operator==(const HostAction&) const = default;

  Variant action;
};

static_assert(HostAction::kVariantCount == 26);

// Implemented by the app host. dispatch is called on the UI thread, must
// return promptly and is safe to call concurrently; once the host has begun
// shutting down it drops every action.
class Host {
 public:
  virtual ~Host() = default;
  virtual void dispatch(HostAction action) = 0;
};

}  // namespace corvane::model
