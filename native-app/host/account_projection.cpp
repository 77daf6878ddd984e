// Keeps the model's account section in step with the account service, and protects the rest of
// the model when the signed-in identity changes: a new identity advances the generation and
// clears what belonged to the previous one, in the same model-lock section.
#include <string_view>

#include "native-app/host/worker.hpp"
#include "native-core/auth/account_state.hpp"

namespace corvane::host {
namespace {

constexpr char kReportAccountChanged[] =
    "The account changed before the report finished. Please try again.";

struct Projected {
  model::AccountStatus status = model::AccountStatus::SignedOut;
  bool busy = false;
};

// Maps the service's status to the one the model shows. Being offline overrides every status, but
// busy is worked out first and so survives it.
Projected project_status(auth::AccountStatus status, bool online) {
  using S = auth::AccountStatus;
  Projected out;
  out.busy = status == S::Restoring || status == S::OauthPending;
  if (!online) {
    out.status = model::AccountStatus::ServiceUnavailable;
    return out;
  }
  // Every status is listed and there is no default, so a compiler can warn when one is added.
  switch (status) {
    case S::Authenticated:
      out.status = model::AccountStatus::Authenticated;
      break;
    case S::OtpSent:
      out.status = model::AccountStatus::CodeSent;
      break;
    case S::OauthPending:
      out.status = model::AccountStatus::BrowserPending;
      break;
    case S::Error:
    case S::Offline:
      out.status = model::AccountStatus::ErrorOrOffline;
      break;
    // Restoring looks like signed out in the model; only the busy flag tells the two apart.
    case S::Restoring:
    case S::SignedOut:
      out.status = model::AccountStatus::SignedOut;
      break;
  }
  return out;
}

}  // namespace

// Returns false and changes nothing if the model cannot be locked or the generation has moved on
// since the caller read it.
bool Worker::apply_account_if_generation(const auth::AccountSnapshot& snapshot,
                                         std::uint64_t generation) {
  std::optional<Identity> identity;
  if (snapshot.user) identity = Identity{snapshot.user->id, snapshot.user->puuid};

  auto guard = core->model.lock();
  if (!guard || core->generation.load() != generation) return false;
  model::AppModel& m = **guard;
  // A full copy, compared at the end so that the core is woken only when something really changed.
  const model::AppModel before = m;

  if (identity != account_identity) {
    std::optional<model::FeedbackState> carried;
    // The same user with a different puuid keeps the feedback. A report still being sent is marked
    // as failed, because the generation it was started under ends here.
    if (identity && account_identity && identity->user == account_identity->user) {
      carried = m.feedback;
      if (carried->phase.is_sending()) {
        carried->phase = model::FeedbackPhase::Failed{kReportAccountChanged};
      }
    }
    // Advanced while the model is locked and before the data is cleared, so a result carrying the
    // old generation fails its check and cannot write into the new owner's model.
    core->generation.fetch_add(1);
    clear_owner_data(m, now_ms());
    // Has to follow clear_owner_data, which would otherwise wipe the carried feedback.
    if (carried) m.feedback = std::move(*carried);
  }
  // The address is kept only while a code is awaited. It is dropped before the model copies it
  // below.
  if (snapshot.status != auth::AccountStatus::OtpSent) pending_email.reset();

  if (snapshot.user) {
    const auth::AccountUser& user = *snapshot.user;
    m.account.user = model::AccountUser{user.id, user.name, user.email, user.puuid.has_value()};
  } else {
    m.account.user.reset();
  }
  const Projected projected = project_status(snapshot.status, core->online);
  m.account.status = projected.status;
  m.account.busy = projected.busy;
  m.account.notice = snapshot.message;
  m.account.email = pending_email;

  account_identity = identity;
  // Read again because the generation may have been advanced above; the parameter can be out of
  // date by now.
  identity_generation = core->generation.load();
  stage_retries = 0;
  if (!(before == m)) core->wake();
  return true;
}

// Does nothing while an interruption is pending. The generation is read before the service is
// asked, so an answer overtaken by an identity change is discarded.
void Worker::read_account() {
  if (core->pending_interruption.load() != 0) return;
  const std::uint64_t generation = core->generation.load();
  auto account = core->services.account();
  if (!account) {
    update_if_generation(generation, [&](model::AppModel& m) {
      m.account.busy = false;
      m.account.notice = account.error();
    });
    return;
  }
  apply_account_if_generation(*account, generation);
}

// A stale result returns success and not an error, even if the operation failed. The first check
// has its own block because the calls after it lock the model again.
Outcome Worker::apply_account_result(std::expected<auth::AccountSnapshot, std::string> result,
                                     std::optional<std::string> email, std::uint64_t generation) {
  {
    auto guard = core->model.lock();
    if (!guard || core->generation.load() != generation) return {};
  }
  if (!result) {
    update_if_generation(generation, [&](model::AppModel& m) {
      m.account.busy = false;
      m.account.notice = result.error();
    });
    return std::unexpected(result.error());
  }
  // Must be stored before the snapshot is applied, since applying copies pending_email into the
  // model.
  if (result->status == auth::AccountStatus::OtpSent && email) pending_email = std::move(email);
  apply_account_if_generation(*result, generation);
  return {};
}

void Worker::finish_account_operation(std::uint64_t generation, Outcome result) {
  // A local copy, because a failed exchange overwrites it. Only the call whose generation is still
  // pending goes on: with 7 pending, a call for 7 sets it to 0 and a call for 6 returns. The zero
  // is also what lets read_account run below.
  std::uint64_t mark = generation;
  if (!core->pending_interruption.compare_exchange_strong(mark, 0)) return;
  std::optional<model::AccountModel> before;
  // The lock ends with this statement, so read_account can take it again.
  if (auto guard = core->model.lock()) before = (**guard).account;
  read_account();
  if (result || !before) return;
  // Read afresh, since read_account may have advanced the generation.
  const std::uint64_t now = core->generation.load();
  auto guard = core->model.lock();
  if (!guard || core->generation.load() != now || core->pending_interruption.load() != 0) return;
  model::AccountModel& account = (**guard).account;
  // The error is shown only if the new reading changed neither status nor user and brought no
  // notice of its own; otherwise the newer state stands.
  if (account.status != before->status || account.user != before->user || account.notice) return;
  account.notice = result.error();
  core->wake();
}

void Worker::apply_interruption_result(Command::AccountResult answer) {
  if (!answer.result) {
    update_if_generation(answer.generation, [&](model::AppModel& m) {
      m.account.busy = false;
      m.account.status = model::AccountStatus::ErrorOrOffline;
      m.account.notice = answer.result.error();
    });
    return;
  }
  apply_account_if_generation(*answer.result, answer.generation);
}

void Worker::restoration_failed(const std::string& message, std::uint64_t generation) {
  if (core->pending_interruption.load() != 0 || core->generation.load() != generation) return;
  const auto account = core->services.account();
  // The failure is shown only if the service is still restoring. If it has reached another state,
  // that state is read into the model and the message is dropped.
  if (account && account->status == auth::AccountStatus::Restoring) {
    update_if_generation(generation, [&](model::AppModel& m) {
      m.account.busy = false;
      m.account.status = model::AccountStatus::ErrorOrOffline;
      m.account.notice = message;
    });
    return;
  }
  read_account();
}

}  // namespace corvane::host
