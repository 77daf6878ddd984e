// Recognition results and the account scope as tracking state: the recognised games, the
// status word and its detail, and the account whose sessions are shared.
#include <algorithm>
#include <array>

#include "native-core/auth/service.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/tracking.hpp"

namespace corvane::services {

using classification::Category;

namespace {

// Compared with an app's reason by exact equality, so the wording must match the reason text
// carried in the discovery.
constexpr std::string_view kExcluded = "your exclusion";
constexpr std::string_view kPending = "pending";
// Reasons that count as cooling while an app is still Unknown. "pending" is among them, so an
// Unknown pending app passes both the pending and the cooling test, and the order of branches in
// recognition_status decides.
constexpr std::array<std::string_view, 5> kCoolingReasons = {
    "pending", "offline", "local cache", "offline cooldown", "background allowance cooldown"};
constexpr std::string_view kSignInNotice = "Sign in to classify";
constexpr char kServiceUnavailable[] =
    "New games can't be identified right now. Recognized games keep tracking.";

}  // namespace

// Reduces a whole discovery to one status. The first matching branch wins, so their order is a
// priority. With no apps and no sign-in notice, the result is Waiting.
RecognitionStatus recognition_status(const classification::Discovery& d) {
  const bool pending = std::any_of(d.apps.begin(), d.apps.end(),
                                   [](const auto& app) { return app.reason == kPending; });
  const bool cooling = std::any_of(d.apps.begin(), d.apps.end(), [](const auto& app) {
    return app.category == Category::Unknown &&
           std::find(kCoolingReasons.begin(), kCoolingReasons.end(), app.reason) !=
               kCoolingReasons.end();
  });
  if (d.notice && d.notice->size() > 18 && d.notice->starts_with(kSignInNotice)) {
    return {Status::SignInRequired, d.notice};
  }
  // Has to precede the pending tests: during a pause, a lone Unknown app with reason "pending"
  // gives IdentificationPaused, while a lone pending app of another category falls through to
  // Identifying.
  if (d.paused_until && cooling) {
    return {Status::IdentificationPaused, automatic::paused_detail(*d.paused_until)};
  }
  if (d.paused_until && pending) return {Status::Identifying, d.notice};
  // Being offline is not enough by itself. At least one Unknown app must carry a cooling reason,
  // otherwise the later branches decide.
  if (!d.paused_until && d.offline && cooling) {
    return {Status::ServiceUnavailable, std::string(kServiceUnavailable)};
  }
  if (!d.paused_until && pending) return {Status::Identifying, d.notice};
  if (std::any_of(d.apps.begin(), d.apps.end(),
                  [](const auto& app) { return app.possible_game; })) {
    return {Status::GameNotIdentified, d.notice};
  }
  return {Status::Waiting, d.notice};
}

void Companion::apply_discovery(classification::Discovery discovery) {
  if (quitting) return;
  // An exclusion ends only a session that was started automatically; one started otherwise keeps
  // running.
  if (auto r = running(); r && automatic.auto_started) {
    const bool excluded =
        std::any_of(discovery.apps.begin(), discovery.apps.end(),
                    [&](const auto& app) { return app.process == *r && app.reason == kExcluded; });
    if (excluded) stop_by_user();
  }
  // Rebuilt from scratch for each discovery, so a game absent from the new result drops out.
  automatic.recognised.clear();
  for (const auto& app : discovery.apps) {
    if (app.category == Category::Game) automatic.recognised.push_back(app.process);
  }
  RecognitionStatus status = recognition_status(discovery);
  automatic.status = status.status;
  automatic.detail = std::move(status.detail);
  // Runs once the recognised list, status and detail all come from the same discovery.
  update_supervision();
  signal_change();
}

void Companion::reconcile_scope(const auth::AuthHandle& auth) {
  if (quitting) return;
  auto read = auth.classification_scope();
  std::optional<auth::ClassificationScope> scope;
  // A failed read leaves scope empty and is handled like a signed-out state, so the sharing
  // account is reset below.
  if (read) scope = std::move(*read);

  std::optional<SharingAccount> now;
  if (scope && scope->user && scope->authenticated)
    now = SharingAccount{*scope->user, scope->epoch};
  // since_ms is left out because the fresh value is not stamped yet. The same user going from
  // epoch 3 to 4 counts as a change and gets a new start time.
  const bool same = (!now && !account) ||
                    (now && account && now->epoch == account->epoch && now->user == account->user);
  if (!same) {
    if (now) {
      now->since_ms = now_ms();
      account = now;
      // The account stays set even if this write fails; session_upload_body repeats the
      // observation with the same since_ms before it builds a batch.
      auto recorded = uploads.observe_account(now->user, now->since_ms);
      signal_upload();
      if (!recorded) {
        persist_error = std::move(recorded.error());
        update_supervision();
      }
    } else {
      account.reset();
    }
  }

  // Placed after the account handling, which must run either way. An equal scope, including two
  // empty ones, keeps the recognised games and status.
  if (scope == automatic.scope) return;
  automatic.recognised.clear();
  automatic.scope = std::move(scope);
  automatic.status = Status::Identifying;
  automatic.detail.reset();
  update_supervision();
  signal_change();
}

// An empty optional means there is nothing to send for this scope, an error means the upload store
// failed, and a batch holds the pending entries with the body made from them.
std::expected<std::optional<UploadBatch>, std::string> Companion::session_upload_body(
    const auth::ClassificationScope& scope) {
  if (!account || !scope.authenticated || scope.user != account->user ||
      scope.epoch != account->epoch) {
    return std::nullopt;
  }
  if (auto recorded = uploads.observe_account(account->user, account->since_ms); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  auto pending = uploads.pending(account->user);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (pending->empty()) return std::nullopt;
  auto body = uploads.body(*pending);
  if (!body) return std::unexpected(std::move(body.error()));
  return UploadBatch{std::move(*pending), std::move(*body)};
}

}  // namespace corvane::services
