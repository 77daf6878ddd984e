#pragma once
// The account actor's jobs: what it is asked to do (`Action`), one request with the epoch it was
// admitted under and where its answer goes (`Job`), and the results it answers with.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-core/auth/account_state.hpp"
#include "native-core/auth/browser_sign_in.hpp"
#include "native-core/auth/fitness.hpp"
#include "platform/common/json.hpp"
#include "platform/runtime/oneshot.hpp"

namespace corvane::auth {

using SnapshotResult = std::expected<AccountSnapshot, std::string>;
using BytesResult = std::expected<std::string, std::string>;
using FitnessResult = std::expected<fitness::Data, std::string>;
using DoneResult = std::expected<void, std::string>;

template <class T>
using ReplySender = runtime::OneshotSender<T>;

// What the actor is asked to do, in the order of its variants.
struct Action {
  struct Restore {};
  struct SendEmailOtp {
    std::string email;
  };
  struct VerifyEmailOtp {
    std::string email;
    std::string code;
  };
  struct StartBrowserSignIn {
    SignInProvider provider = SignInProvider::Google;
  };
  struct Callback {
    std::string url;
  };
  struct BrowserComplete {
    browser::BrowserResult result;
  };
  struct ManualCode {
    std::string code;
  };
  struct Refresh {};
  struct SignOut {};
  struct CancelSignIn {};
  struct Expire {};
  struct Classify {
    common::json::Value request;  // {"metadata": ..., "steamAppId": ...}
    ReplySender<BytesResult> reply;
    bool background = false;
    bool lookup = false;
    bool escalate = false;
  };
  struct Fitness {
    std::optional<std::uint64_t> cursor;
    ReplySender<FitnessResult> reply;
  };
  struct UploadSessions {
    common::json::Value body;
    ReplySender<BytesResult> reply;
  };
  struct Feedback {
    std::string message;
    ReplySender<DoneResult> reply;
  };

  using Variant = std::variant<Restore, SendEmailOtp, VerifyEmailOtp, StartBrowserSignIn, Callback,
                               BrowserComplete, ManualCode, Refresh, SignOut, CancelSignIn, Expire,
                               Classify, Fitness, UploadSessions, Feedback>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> Action(T&& action)
      : value(std::forward<T>(action)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::size_t index() const { return value.index(); }

  Variant value;
};

// One request to the actor.
struct Job {
  std::optional<ReplySender<SnapshotResult>> reply;  // for submit and interruptions
  Action action;
  std::uint64_t epoch = 0;
};

}  // namespace corvane::auth
