#pragma once
// The account service: one actor task that does all account work, and `AuthHandle`, the
// cloneable front every other part of the companion holds.
//
//   auto auth = auth::AuthHandle::new_with_browser(runtime, 0, true, true, bridge);
//   auth.snapshot();                                   // what the account looks like now
//   auto changes = auth.changes();  co_await changes.changed();    // something changed
//   auto r = co_await auth.send_email_otp("me@example.org");       // snapshot or sentence
//   auto stop = auth.admit_interruption(auth::Action::SignOut{});   // at once, even when busy
//   auto done = co_await stop->finish();
//
// The front never touches the network or the credential store. It owns the gate (the shared
// account state behind one mutex), decides what is admitted, raises the account epoch, queues
// jobs for the actor (at most 16) and publishes the actor's results. Every job carries the epoch
// it was admitted under; a result whose epoch is no longer current is dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/auth/account_state.hpp"
#include "native-core/auth/browser_sign_in.hpp"
#include "native-core/auth/fitness.hpp"
#include "native-core/auth/jobs.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/json.hpp"
#include "platform/runtime/hold.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::auth {

class AuthIo;
// What every copy of a handle shares: the gate, the feeds, the queue and the actor task.
struct HandleState;

// The pending answer of an admitted sign-out or cancel-sign-in.
class AuthInterruption {
 public:
  explicit AuthInterruption(runtime::OneshotReceiver<SnapshotResult> reply)
      : reply_(std::move(reply)) {}
  runtime::Task<SnapshotResult> finish();

 private:
  runtime::OneshotReceiver<SnapshotResult> reply_;
};

// The services hub's part of an update installation: hand the prepared update to the installer
// and, once that has begun, end tracking. Nothing, or the sentence why it could not begin.
using Handoff = std::function<std::expected<void, std::string>()>;

// Builds the hub's hand-off from the installer's (which takes the prepared update) and the
// tracking state's quit; the quit runs only when the installer hand-off has begun.
Handoff update_handoff(std::function<std::expected<void, std::string>()> install,
                       std::function<void()> quit_tracking);

struct AuthOptions {
  bool callback_supported = true;
  // Wall time for credential and session expiry (Unix seconds).
  std::shared_ptr<const common::Clock> clock;
  // The origin of the browser sign-in page.
  std::string api_origin;
  // The start's restore reads the credential store once this hold is released (the companion
  // releases it with its window's first frame); at once without one.
  std::optional<runtime::Hold> restore_hold;
};

class AuthHandle {
 public:
  // Starting (start.cpp, beside the actor it spawns).
  // The product's service: vault variant, input/output switch and callback support come from
  // the services hub's start-up flags (0, true, true as shipped).
  static AuthHandle new_with_browser(runtime::Runtime& runtime, std::uint8_t vault_variant,
                                     bool io_enabled, bool callback_supported,
                                     std::shared_ptr<browser::BrowserSession> browser,
                                     std::optional<runtime::Hold> restore_hold = std::nullopt);
  // The same with a given I/O port (tests: a loopback backend, a private keyring, a script).
  static AuthHandle with_io(runtime::Runtime& runtime, std::shared_ptr<AuthIo> io,
                            std::shared_ptr<browser::BrowserSession> browser, AuthOptions options);

  AuthHandle clone() const { return *this; }

  // Reading; each takes the gate briefly.
  SnapshotResult snapshot() const;
  std::uint64_t epoch() const;  // the largest u64 when the gate is unusable
  std::expected<ClassificationScope, std::string> classification_scope() const;
  bool update_idle() const;
  bool browser_is_current(std::uint64_t attempt) const;
  std::expected<void, std::string> browser_auth_supported() const;

  // Feeds: the epoch (initial 0) and a bare change signal.
  runtime::WatchReceiver<std::uint64_t> epochs() const;
  runtime::WatchReceiver<Changed> changes() const;

  // Admission and requests.
  std::expected<std::uint64_t, std::string> admit(const Action& action) const;
  runtime::Task<SnapshotResult> submit(Action action) const;
  runtime::Task<SnapshotResult> send_email_otp(std::string email) const;
  runtime::Task<SnapshotResult> verify_email_otp(std::string email, std::string code) const;
  std::expected<AuthInterruption, std::string> admit_interruption(Action action) const;
  runtime::Task<FitnessResult> fitness(std::optional<std::uint64_t> cursor) const;
  runtime::Task<DoneResult> send_feedback(std::string account_id, std::string message) const;
  runtime::Task<BytesResult> upload_sessions(ClassificationScope expected,
                                             common::json::Value body) const;
  runtime::Task<BytesResult> catalog_classification(ClassificationScope expected,
                                                    common::json::Value metadata,
                                                    std::optional<std::uint32_t> steam_app_id,
                                                    bool background, bool lookup) const;

  // Sign-in callbacks (URL scheme, second launch) and the browser bridge's report.
  void callback(std::string url) const;
  void browser_complete(std::uint64_t attempt, browser::BrowserResult result) const;

  // Publication of the actor's results.
  bool publish(std::uint64_t epoch, AccountSnapshot snapshot) const;
  void stage(std::uint64_t epoch, AccountSnapshot snapshot) const;

  // Ending.
  void shutdown() const;
  std::expected<void, std::string> handoff_update(const Handoff& handoff) const;

 private:
  friend class Actor;
  struct Ops;
  explicit AuthHandle(std::shared_ptr<HandleState> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<HandleState> shared_;
};

}  // namespace corvane::auth
