// The account actor: its loop, the sign-in and session actions, and session validation.

#include "native-core/auth/actor.hpp"
#include "native-core/auth/account_input.hpp"
#include "native-core/auth/replies.hpp"
#include "native-core/auth/rfc3339.hpp"
#include "platform/common/unicode.hpp"
#include "platform/runtime/race.hpp"

namespace corvane::auth {

namespace rt = corvane::runtime;
namespace json = corvane::common::json;

namespace {

// Gives the timer a value to return, so that a race against it can tell from a filled result that
// the time ran out.
rt::Task<bool> sleep_until_flag(rt::Instant deadline) {
  co_await rt::sleep_until(deadline);
  co_return true;
}

// Completes when the epoch feed moves on (or its sender is gone).
rt::Task<bool> epoch_moves(rt::WatchReceiver<std::uint64_t> epochs) {
  const bool changed = co_await epochs.changed();
  co_return changed;
}

}  // namespace

Actor::Actor(AuthHandle handle, std::shared_ptr<AuthIo> io,
             std::optional<runtime::Hold> restore_hold)
    : handle_(std::move(handle)), io_(std::move(io)), restore_hold_(std::move(restore_hold)) {}

std::int64_t Actor::unix_now() const {
  return static_cast<std::int64_t>(handle_.shared_->clock->unix_seconds());
}

// Judged against the clock at each call, so the answer can turn from true to false between two
// steps of the same job.
bool Actor::saved_valid() const {
  return saved_ && session_valid(*saved_, unix_now());
}

bool Actor::gate_busy() const {
  auto gate = handle_.shared_->gate.lock();
  return gate && (*gate)->busy;  // a poisoned gate counts as not busy
}

// --- The loop ---

rt::Task<void> Actor::run(std::shared_ptr<Actor> self, JobReceiver jobs) {
  // Each job is awaited to its end before the next is taken, so the steps of two jobs never
  // interleave on saved_ and attempt_. The frame holds self, which keeps the actor alive as long
  // as the loop runs.
  for (;;) {
    // Set anew on each pass: an Expire job comes only after a full tick without any other job.
    const rt::Instant deadline = rt::now() + kActorTick;
    // A waiting job always wins over the timer.
    std::optional<Job> job = jobs.try_recv();
    if (!job) {
      rt::Task<std::optional<Job>> next = jobs.recv();
      rt::Task<bool> timer = sleep_until_flag(deadline);
      auto race = rt::first_of(std::move(next), std::move(timer));
      auto [received, fired] = co_await std::move(race);
      // Two layers of optional: the outer one is empty when the timer won, the inner one when the
      // queue closed.
      if (received) {
        if (!*received) co_return;  // the queue closed: the service is gone
        job = std::move(**received);
      } else {
        Job expire{std::nullopt, Action::Expire{}, self->handle_.epoch()};
        job = std::move(expire);
      }
    }
    co_await self->handle_job(std::move(*job));
  }
}

rt::Task<void> Actor::handle_job(Job job) {
  if (job.action.is<Action::Expire>() && gate_busy()) {
    co_await rt::yield_now();
    co_return;
  }
  // A job belongs to the epoch it was queued in. If the account has moved on since then, running
  // it would act on a different account state.
  if (job.epoch != handle_.epoch()) {
    if (job.reply) job.reply->send(std::unexpected(std::string(text::kCanceled)));
    co_return;  // route jobs drop their reply, whose sender words its own text
  }
  if (job.action.is<Action::Callback>() || job.action.is<Action::BrowserComplete>()) {
    // Without an attempt there is nothing to finish, so the job ends with no snapshot published.
    // Otherwise the gate is marked busy, and while it is, Expire jobs leave the account as it
    // stands.
    if (!attempt_) co_return;
    auto gate = handle_.shared_->gate.lock();
    if (gate) (*gate)->busy = true;
  }
  const std::uint64_t epoch = job.epoch;
  // The four jobs below get the action moved out of the job and do not go through
  // publish_result(); the other actions yield a snapshot or an error text, which is published as
  // the account's new state.
  if (auto* classify_job = std::get_if<Action::Classify>(&job.action.value)) {
    co_await classify(std::move(*classify_job), epoch);
  } else if (auto* fitness_job = std::get_if<Action::Fitness>(&job.action.value)) {
    co_await fitness(std::move(*fitness_job), epoch);
  } else if (auto* upload_job = std::get_if<Action::UploadSessions>(&job.action.value)) {
    co_await upload(std::move(*upload_job), epoch);
  } else if (auto* feedback_job = std::get_if<Action::Feedback>(&job.action.value)) {
    co_await feedback(std::move(*feedback_job), epoch);
  } else {
    SnapshotResult result = co_await perform(job.action, epoch);
    publish_result(job, std::move(result));
  }
}

// Turns the outcome of an action into the snapshot to show. An error does not sign the user out by
// itself: with a live browser attempt the status stays OauthPending, with a usable saved session
// it becomes Offline and keeps the user, and only with neither is it Error. A failed session check
// with a valid saved session, for example, shows as Offline with the failure as its message.
void Actor::publish_result(Job& job, SnapshotResult result) {
  if (job.epoch != handle_.epoch()) {
    // The account moved on while the action ran.
    attempt_.reset();
    if (job.reply) job.reply->send(std::unexpected(std::string(text::kCanceled)));
    return;
  }
  AccountSnapshot snapshot;
  if (result) {
    snapshot = std::move(*result);
  } else if (attempt_ && attempt_->current(job.epoch, rt::now())) {
    snapshot = AccountSnapshot{AccountStatus::OauthPending, std::nullopt, std::nullopt,
                               std::move(result.error())};
  } else if (!saved_valid()) {
    snapshot = AccountSnapshot{AccountStatus::Error, std::nullopt, std::nullopt,
                               std::move(result.error())};
  } else {
    snapshot = session_snapshot(*saved_, AccountStatus::Offline, std::move(result.error()));
  }
  // Publishing comes first because the reply takes the snapshot by move and leaves it empty.
  handle_.publish(job.epoch, snapshot);
  if (job.reply) job.reply->send(std::move(snapshot));
}

// --- The two shared steps ---

rt::Task<ResponseResult> Actor::net(transport::Route route, std::optional<std::string> credential,
                                    std::optional<std::string> body, std::uint64_t epoch) {
  // Races the request against the epoch feed, so that a sign-out or another change of account need
  // not wait for a slow server. Callers get a response of any HTTP status as a success and must
  // check the status themselves; the error side means failed or canceled.
  const RequestFailure canceled{RequestFailure::Kind::Canceled, std::string(text::kCanceled)};
  rt::WatchReceiver<std::uint64_t> epochs = handle_.epochs();
  // A job that is already out of date sends nothing.
  if (epochs.borrow_and_update() != epoch) co_return std::unexpected(canceled);
  rt::Task<IoResult<transport::Response>> request =
      io_->request(std::move(route), std::move(credential), std::move(body));
  rt::Task<bool> moved = epoch_moves(std::move(epochs));
  auto race = rt::first_of(std::move(request), std::move(moved));
  auto [answer, moved_on] = co_await std::move(race);
  // Both sides may have finished. The answer still counts if the epoch is the job's own, as when
  // the feed ended without a new value.
  if (answer && (!moved_on || handle_.epoch() == epoch)) {
    if (!*answer) {
      RequestFailure failed{RequestFailure::Kind::Failed, std::move(answer->error())};
      co_return std::unexpected(std::move(failed));
    }
    co_return std::move(**answer);
  }
  // Abandoned: the request's task was cancelled, which stops the transfer.
  co_return std::unexpected(canceled);
}

// Forgets the session in memory before touching the store. If the store then fails, saved_valid()
// is already false, so publish_result() shows Error and not Offline with a user who should be
// gone.
rt::Task<SnapshotResult> Actor::clear() {
  attempt_.reset();
  saved_.reset();
  auto cleared = co_await io_->clear();
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return AccountSnapshot::signed_out();
}

// --- Sign-in and session actions ---

rt::Task<DoneResult> Actor::readiness(std::optional<SignInProvider> provider) {
  // Asks the backend which sign-in methods are on; an empty provider stands for the e-mail code. A
  // missing record or a version other than 1 refuses every method.
  auto record = co_await io_->readiness();
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record || (*record)->version != 1) {
    co_return std::unexpected(
        std::string("Desktop sign-in needs a server rollout. Local tracking is still available."));
  }
  const backend::DesktopAuth& auth = **record;
  // Stays false for a provider value outside the three cases, so an unknown number is refused.
  bool enabled = false;
  if (!provider) {
    enabled = auth.email_otp;
  } else {
    switch (*provider) {
      case SignInProvider::Google:
        enabled = auth.google;
        break;
      case SignInProvider::Riot:
        enabled = auth.riot;
        break;
      case SignInProvider::Apple:
        enabled = auth.apple;
        break;
    }
  }
  if (!enabled) {
    co_return std::unexpected(std::string("That sign-in method is not enabled for desktop."));
  }
  co_return DoneResult{};
}

namespace {

// The e-mail code is the one sign-in method without a browser provider.
constexpr std::optional<SignInProvider> kEmailMethod;

AccountSnapshot bare(AccountStatus status, std::optional<std::string> message = {}) {
  return AccountSnapshot{status, std::nullopt, std::nullopt, std::move(message)};
}

// ASCII digits only, and nothing is trimmed: "012345" passes, while "12345" and " 123456" fail.
bool six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Runs one action and returns the snapshot to show or the sentence that explains the failure. It
// publishes no final result itself; that is left to publish_result(), which also looks at what the
// action did to attempt_ and saved_.
rt::Task<SnapshotResult> Actor::perform(Action& action, std::uint64_t epoch) {
  // Callback, BrowserComplete and ManualCode are left out because they finish an attempt that has
  // already started. An expired saved session does not block a new sign-in.
  const bool starts_sign_in = action.is<Action::SendEmailOtp>() ||
                              action.is<Action::VerifyEmailOtp>() ||
                              action.is<Action::StartBrowserSignIn>();
  if (starts_sign_in && saved_valid()) {
    co_return std::unexpected(
        std::string("Sign out of the saved account before starting another sign-in."));
  }

  if (action.is<Action::Restore>()) {
    // The store is not read until the hold is released. Emptying the optional makes a later
    // Restore go straight to the store.
    if (restore_hold_) {
      auto released = rt::until_released(std::move(*restore_hold_));
      restore_hold_.reset();
      co_await std::move(released);
    }
    auto read = co_await io_->read();
    if (!read) co_return std::unexpected(std::move(read.error()));
    saved_ = std::move(*read);
    if (!saved_) co_return AccountSnapshot::signed_out();
    // A stored session that looks valid is still confirmed with the server before it counts as
    // authenticated; one that has run out is removed from the store too.
    if (saved_valid()) {
      auto refreshed = refresh(saved_->cookie, epoch);
      co_return co_await std::move(refreshed);
    }
    auto cleared = clear();
    co_return co_await std::move(cleared);
  }

  if (auto* send = std::get_if<Action::SendEmailOtp>(&action.value)) {
    auto ready = co_await readiness(kEmailMethod);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    // readiness() does not go through net(), so nothing has watched the epoch during that wait.
    // Checked here before attempt_ is touched.
    if (handle_.epoch() != epoch) co_return std::unexpected(std::string(text::kCanceled));
    attempt_.reset();  // an e-mail sign-in replaces a browser attempt
    // By now the browser attempt is gone, so an invalid address is shown as an Error and not as a
    // pending browser sign-in.
    auto email = normalize_email(send->email);
    if (!email) co_return std::unexpected(std::move(email.error()));
    json::Writer body;
    body.begin_object().key("email").string(*email).key("type").string("sign-in").end_object();
    auto sent = net(transport::Route::SendVerificationOtp{}, std::nullopt, body.take(), epoch);
    ResponseResult answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error().text));
    if (answer->status != 200) co_return std::unexpected(transport::failure(*answer));
    if (!answer->body) co_return std::unexpected(std::move(answer->body.error()));
    auto ack = read_otp_acknowledgement(*answer->body);
    // Status 200 alone is not enough: the body must also say that the code was sent.
    if (!ack || !ack->success) {
      co_return std::unexpected(std::string("The server did not confirm sending the code. Retry."));
    }
    co_return bare(AccountStatus::OtpSent);
  }

  if (auto* verify = std::get_if<Action::VerifyEmailOtp>(&action.value)) {
    auto ready = co_await readiness(kEmailMethod);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    auto email = normalize_email(verify->email);
    if (!email) co_return std::unexpected(std::move(email.error()));
    // Address and code are both checked before the request, so a typing mistake costs no call to
    // the sign-in route.
    if (!six_digits(verify->code)) {
      co_return std::unexpected(std::string("Enter the six-digit email code."));
    }
    json::Writer body;
    body.begin_object().key("email").string(*email).key("otp").string(verify->code).end_object();
    auto sent = net(transport::Route::SignInEmailOtp{}, std::nullopt, body.take(), epoch);
    ResponseResult answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error().text));
    auto finished = finish(std::move(*answer), epoch);
    co_return co_await std::move(finished);
  }

  if (auto* start = std::get_if<Action::StartBrowserSignIn>(&action.value)) {
    auto started = start_browser(start->provider, epoch);
    co_return co_await std::move(started);
  }

  if (auto* callback = std::get_if<Action::Callback>(&action.value)) {
    auto supported = handle_.browser_auth_supported();
    if (!supported) co_return std::unexpected(std::move(supported.error()));
    if (!attempt_) co_return std::unexpected(std::string(text::kNoAttempt));
    // A bad callback keeps the attempt: a typed code can still finish it.
    auto code = attempt_->callback(callback->url, epoch, rt::now());
    if (!code) co_return std::unexpected(std::move(code.error()));
    auto redeemed = redeem(std::move(*code), epoch);
    co_return co_await std::move(redeemed);
  }

  if (auto* complete = std::get_if<Action::BrowserComplete>(&action.value)) {
    // A page the user closed is no error and leads to SignedOut without a message; a page that
    // failed gives an error text. Both drop the attempt, so a code that comes later finds none.
    switch (complete->result.kind) {
      case browser::BrowserResult::Kind::Canceled:
        attempt_.reset();
        co_return AccountSnapshot::signed_out();
      case browser::BrowserResult::Kind::Failed:
        attempt_.reset();
        co_return std::unexpected(std::string("Browser sign-in failed. Start again."));
      case browser::BrowserResult::Kind::Callback:
        break;
    }
    auto supported = handle_.browser_auth_supported();
    if (!supported) co_return std::unexpected(std::move(supported.error()));
    if (!attempt_) co_return std::unexpected(std::string(text::kNoAttempt));
    auto code = attempt_->callback(complete->result.url, epoch, rt::now());
    // Unlike Callback above, a bad result here ends the attempt, so the status does not stay at
    // OauthPending.
    if (!code) {
      attempt_.reset();
      co_return std::unexpected(std::move(code.error()));
    }
    auto redeemed = redeem(std::move(*code), epoch);
    co_return co_await std::move(redeemed);
  }

  if (auto* manual = std::get_if<Action::ManualCode>(&action.value)) {
    auto supported = handle_.browser_auth_supported();
    if (!supported) co_return std::unexpected(std::move(supported.error()));
    if (!attempt_) co_return std::unexpected(std::string(text::kNoAttempt));
    // Trimmed because a pasted code often brings blanks with it. A wrong code leaves attempt_ in
    // place, and the user can type it again while the attempt is current.
    auto code = attempt_->manual(common::unicode::trim(manual->code), epoch, rt::now());
    if (!code) co_return std::unexpected(std::move(code.error()));
    auto redeemed = redeem(std::move(*code), epoch);
    co_return co_await std::move(redeemed);
  }

  if (action.is<Action::Refresh>()) {
    if (!saved_valid()) {
      auto cleared = clear();
      co_return co_await std::move(cleared);
    }
    auto refreshed = refresh(saved_->cookie, epoch);
    co_return co_await std::move(refreshed);
  }

  // Canceling a sign-in takes the full sign-out path, so it also clears the store and revokes a
  // session if one is found there.
  if (action.is<Action::SignOut>() || action.is<Action::CancelSignIn>()) {
    auto signed_out = sign_out_native(epoch);
    co_return co_await std::move(signed_out);
  }

  // Expire, the timer's job, is the action left at this point.
  auto expired = expire(epoch);
  co_return co_await std::move(expired);
}

rt::Task<SnapshotResult> Actor::start_browser(SignInProvider provider, std::uint64_t epoch) {
  auto supported = handle_.browser_auth_supported();
  if (!supported) co_return std::unexpected(std::move(supported.error()));
  // A provider without a name is refused before the backend is asked.
  if (oauth::provider_name(provider).empty()) {
    co_return std::unexpected(std::string("That sign-in method is not enabled for desktop."));
  }
  auto ready = co_await readiness(provider);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (handle_.epoch() != epoch) co_return std::unexpected(std::string(text::kCanceled));

  auto attempt = oauth::Attempt::create(epoch, rt::now());
  if (!attempt) co_return std::unexpected(std::move(attempt.error()));
  // The URL is built first, because the next line moves the attempt away.
  std::string url = attempt->url(provider, handle_.shared_->api_origin);
  attempt_ = std::move(*attempt);
  const AccountSnapshot pending =
      bare(AccountStatus::OauthPending, std::string(text::kPendingBrowser));
  // Both the attempt and the pending snapshot are in place before the page opens, since opening is
  // awaited and may take a while.
  handle_.stage(epoch, pending);

  browser::BrowserRequest request;
  request.url = std::move(url);
  request.attempt = epoch;
  // The bridge keeps the request and the service keeps the bridge: the callbacks hold the
  // service weakly, or the two would keep each other alive for good.
  std::weak_ptr<HandleState> service = handle_.shared_;
  request.is_current = [service, epoch] {
    std::shared_ptr<HandleState> shared = service.lock();
    return shared && AuthHandle(std::move(shared)).browser_is_current(epoch);
  };
  request.complete = [service, epoch](browser::BrowserResult result) {
    std::shared_ptr<HandleState> shared = service.lock();
    if (shared) AuthHandle(std::move(shared)).browser_complete(epoch, std::move(result));
  };

  rt::WatchReceiver<std::uint64_t> epochs = handle_.epochs();
  std::shared_ptr<browser::BrowserSession> bridge = handle_.shared_->browser;
  // Starts out as a failure, so a missing bridge, an epoch that has moved and a lost race all end
  // in the same error below.
  std::expected<void, std::string> opened = std::unexpected(std::string(browser::kOpenFailed));
  if (bridge && epochs.borrow_and_update() == epoch) {
    rt::Task<std::expected<void, std::string>> open = bridge->open(std::move(request));
    rt::Task<bool> moved = epoch_moves(std::move(epochs));
    auto race = rt::first_of(std::move(open), std::move(moved));
    auto [answer, moved_on] = co_await std::move(race);
    // Stricter than net(): once the epoch feed has fired, the answer is dropped even if the page
    // did open.
    if (answer && !moved_on) opened = std::move(*answer);
  }
  if (!opened) {
    // Without this reset the failed attempt would still be current, and publish_result() would
    // report a pending sign-in with no page behind it.
    attempt_.reset();
    co_return std::unexpected(std::string(browser::kOpenFailed));
  }
  co_return pending;
}

// Signs out on this device first and on the server second. The cookie header has to be taken
// before clear(), which wipes both places it can come from. Once the local session is gone, a
// server that cannot be reached only adds a message to SignedOut.
rt::Task<SnapshotResult> Actor::sign_out_native(std::uint64_t epoch) {
  const std::int64_t now = unix_now();
  std::optional<std::string> header;
  bool read_failed = false;
  if (saved_) header = saved_->cookie.header(now);
  // No header in memory, as when nothing has been restored yet or the cookie has run out: the
  // store may still hold a session to revoke.
  if (!header) {
    auto stored = co_await io_->read();
    if (!stored) {
      // An unreadable store may have held a live session, so the user is told below that
      // revocation is unconfirmed.
      read_failed = true;
    } else if (*stored) {
      header = (*stored)->cookie.header(now);
    }
  }
  auto cleared = co_await clear();
  // If the store cannot be cleared, the action fails here and the server is not asked to revoke
  // anything.
  if (!cleared) co_return cleared;
  if (header) {
    auto sent = net(transport::Route::SignOut{}, std::move(header), std::string("{}"), epoch);
    ResponseResult answer = co_await std::move(sent);
    if (answer && answer->status == 200) co_return AccountSnapshot::signed_out();
    co_return bare(AccountStatus::SignedOut, std::string(text::kRevocationUnconfirmed));
  }
  if (read_failed)
    co_return bare(AccountStatus::SignedOut, std::string(text::kRevocationUnconfirmed));
  co_return AccountSnapshot::signed_out();
}

// The periodic check, in order: a browser attempt that ran out, a saved session that ran out, then
// a session due for another look by the server. When nothing is due it returns the current
// snapshot unchanged.
rt::Task<SnapshotResult> Actor::expire(std::uint64_t epoch) {
  {
    // The inner block lets go of the lock before the awaits further down. A poisoned gate stops
    // the check here, although gate_busy() lets it through.
    auto gate = handle_.shared_->gate.lock();
    if (!gate || (*gate)->busy) co_return handle_.snapshot();
  }
  if (attempt_ && !attempt_->current(epoch, rt::now())) {
    // Closes the page of the attempt that ran out (its own number, which is the job's epoch
    // whenever the two still agree).
    if (handle_.shared_->browser) handle_.shared_->browser->cancel(attempt_->attempt());
    attempt_.reset();
    co_return bare(AccountStatus::Error, std::string(text::kExpired));
  }
  if (!saved_) co_return handle_.snapshot();
  if (!saved_valid()) {
    auto cleared = clear();
    co_return co_await std::move(cleared);
  }
  // refresh() sets verified_at_ only when it succeeds. After a failure the old time stands, or
  // none at all, so the next Expire tries again at once instead of waiting out the interval.
  if (verified_at_ && std::chrono::duration_cast<std::chrono::seconds>(rt::now() - *verified_at_) <
                          kRevalidateAfter) {
    co_return handle_.snapshot();
  }
  auto refreshed = refresh(saved_->cookie, epoch);
  co_return co_await std::move(refreshed);
}

// --- Validation and sign-in completion ---

namespace {

// Three outcomes: an error for a malformed answer, an empty optional when the server reports no
// session, and the session itself. Whether the expiry lies in the future is left to refresh().
std::expected<std::optional<SessionWire>, std::string> parse_session(std::string_view bytes) {
  auto wire = read_session_wire(bytes);
  if (!wire)
    return std::unexpected(std::string("The server returned an invalid session response."));
  if (!*wire) return std::optional<SessionWire>{};
  const SessionWire& s = **wire;
  // Sizes are in bytes and the limits are inclusive: an id of 128 bytes passes, one of 129 does
  // not. Only the id must be filled; name and email may be empty.
  const bool ok = !s.user.id.empty() && s.user.id.size() <= 128 && s.user.name.size() <= 256 &&
                  s.user.email.size() <= 256 && (!s.user.puuid || s.user.puuid->size() <= 128) &&
                  s.session.expires_at.size() <= 64;
  if (!ok) {
    return std::unexpected(
        std::string("The server returned an invalid or expired account profile."));
  }
  return *wire;
}

}  // namespace

// Takes its own copy of the session, since saved_ may be reset while the write is under way. The
// caller gets the write error, or the clearing error if that failed as well.
rt::Task<std::expected<void, std::string>> Actor::write_saved(SavedSession session) {
  auto written = co_await io_->write(std::move(session));
  if (written) co_return written;
  // The store refused: forget the session everywhere rather than keep a copy it does not hold.
  saved_.reset();
  auto cleared = co_await io_->clear();
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return std::unexpected(std::move(written.error()));
}

// Replaces only the cookie and keeps the known user and expiry, which the server has not confirmed
// yet at this point. With nothing saved it succeeds without writing.
rt::Task<std::expected<void, std::string>> Actor::store_rotated(
    const cookies::SessionCredential& credential) {
  if (!saved_) co_return std::expected<void, std::string>{};
  saved_->cookie = credential;
  SavedSession copy = *saved_;
  auto written = write_saved(std::move(copy));
  co_return co_await std::move(written);
}

// Confirms a credential with the server and makes the result the saved session; both revalidation
// and a fresh sign-in end here. The credential is taken by value, because callers pass
// saved_->cookie and saved_ can be reset or replaced before this is done.
rt::Task<SnapshotResult> Actor::refresh(cookies::SessionCredential credential,
                                        std::uint64_t epoch) {
  // Copied before a rotated cookie changes saved_, so the comparison near the end sees what was
  // there at the start.
  const std::optional<SavedSession> previous = saved_;
  std::optional<std::string> header = credential.header(unix_now());
  if (!header) {
    auto cleared = clear();
    co_return co_await std::move(cleared);
  }
  auto sent = net(transport::Route::GetSession{}, std::move(header), std::nullopt, epoch);
  ResponseResult answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error().text));
  // Only these two statuses count as the server refusing the session. A 503, say, returns an error
  // further down and leaves saved_ alone, so the user goes Offline and is not signed out.
  if (answer->status == 401 || answer->status == 403) {
    auto cleared = clear();
    co_return co_await std::move(cleared);
  }
  // Cookies are taken in before the status check below, since an answer with an error status can
  // also carry a new cookie.
  auto changed = credential.apply(answer->set_cookies, unix_now());
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // The answer may have removed or expired the cookie. Without a usable header the session is
  // over, whatever the status says.
  if (!credential.header(unix_now())) {
    auto cleared = clear();
    co_return co_await std::move(cleared);
  }
  if (*changed && saved_) {
    // A rotated cookie is kept even when the answer is refused below.
    auto stored = store_rotated(credential);
    auto kept = co_await std::move(stored);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
  }
  if (answer->status != 200) co_return std::unexpected(transport::failure(*answer));
  if (!answer->body) co_return std::unexpected(std::move(answer->body.error()));
  auto session = parse_session(*answer->body);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The header is checked once more because storing a rotated cookie may have taken time, and the
  // cookie can have run out meanwhile.
  if (!*session || !future_expiry((*session)->session.expires_at, unix_now()) ||
      !credential.header(unix_now())) {
    auto cleared = clear();
    co_return co_await std::move(cleared);
  }
  SavedSession confirmed{std::move(credential), std::move((*session)->user),
                         std::move((*session)->session.expires_at)};
  // Writes to the store only when cookie, user or expiry differ from the start, so a routine check
  // that changes nothing causes no write. A new sign-in with nothing saved is always written.
  if (!previous || *previous != confirmed) {
    saved_ = confirmed;
    auto written = write_saved(confirmed);
    auto kept = co_await std::move(written);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
  } else {
    saved_ = confirmed;
  }
  verified_at_ = rt::now();
  co_return session_snapshot(confirmed, AccountStatus::Authenticated, std::nullopt);
}

// The common end of the e-mail and browser sign-ins: status, body and confirmation must all be
// right before the cookies are looked at.
rt::Task<SnapshotResult> Actor::finish(transport::Response response, std::uint64_t epoch) {
  if (response.status != 200) co_return std::unexpected(transport::failure(response));
  if (!response.body) co_return std::unexpected(std::move(response.body.error()));
  if (!read_sign_in_acknowledgement(*response.body)) {
    co_return std::unexpected(
        std::string("Sign-in returned an invalid confirmation. Start again."));
  }
  auto finished = finish_cookie(std::move(response), epoch);
  co_return co_await std::move(finished);
}

// The credential comes from the response's cookies, not from its body. User and expiry are not
// known yet, so refresh() asks the server for them.
rt::Task<SnapshotResult> Actor::finish_cookie(transport::Response response, std::uint64_t epoch) {
  cookies::SessionCookie cookie;
  const std::int64_t now = unix_now();
  auto applied = cookie.apply(response.set_cookies, now);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // A cookie that expires in this very second is already refused, as is one with an empty,
  // oversized or malformed value.
  if (cookie.expires_at <= now || cookie.value.empty() ||
      cookie.value.size() > cookies::kMaxCredentialBytes ||
      !cookies::valid_cookie_value(cookie.value)) {
    co_return std::unexpected(
        std::string("Sign-in did not return a secure session cookie. Start again."));
  }
  auto refreshed = refresh(cookies::SessionCredential(std::move(cookie)), epoch);
  co_return co_await std::move(refreshed);
}

// Exchanges the code for a session. The attempt is taken out of attempt_ before anything else, so
// it is used at most once: if the exchange fails, the user has to start again.
rt::Task<SnapshotResult> Actor::redeem(std::string code, std::uint64_t epoch) {
  std::optional<oauth::Attempt> attempt;
  attempt.swap(attempt_);
  if (!attempt) co_return std::unexpected(std::string(text::kNoAttempt));
  if (!attempt->current(epoch, rt::now())) {
    co_return std::unexpected(std::string(text::kExpired));
  }
  // With the code in hand the browser page is no longer needed, so it is closed under the
  // attempt's own number.
  if (handle_.shared_->browser) handle_.shared_->browser->cancel(attempt->attempt());
  json::Writer body;
  // State and verifier come from the attempt that opened the page. As in PKCE, they tie the code
  // to the client that began the sign-in.
  body.begin_object().key("token").string(code).key("state").string(attempt->state());
  body.key("code_verifier").string(attempt->verifier()).end_object();
  auto sent = net(transport::Route::TokenExchange{}, std::nullopt, body.take(), epoch);
  ResponseResult answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error().text));
  auto finished = finish(std::move(*answer), epoch);
  co_return co_await std::move(finished);
}

}  // namespace corvane::auth
