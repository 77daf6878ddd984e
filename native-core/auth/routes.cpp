// The credentialed routes the actor carries for other parts of the companion: classification,
// validated workouts, session sharing and feedback.

#include "native-core/auth/actor.hpp"

namespace corvane::auth {

namespace rt = corvane::runtime;
namespace json = corvane::common::json;

namespace {

// Used in two places: for a 404 or 503 from the evidence route, and as the ready-made answer while
// that route is blocked, so a caller sees the same sentence whether or not a request went out.
constexpr std::string_view kCatalogRollout =
    "Catalog recognition awaits a separately authorized server rollout.";

// One route's sentences for the three ways authorized_post can end by itself: no usable saved
// cookie, the account ended by the backend's answer, and an epoch that changed while the request
// was out.
struct RouteTexts {
  std::string_view no_session;
  std::string_view refused;
  std::string_view moved_on;
};

constexpr RouteTexts kClassificationTexts{"Sign in to classify uncached apps.",
                                          "Sign in again to classify uncached apps.",
                                          "Classification canceled."};
constexpr RouteTexts kSessionTexts{"Sign in to share game sessions.",
                                   "Sign in again to share game sessions.",
                                   "Session sharing canceled."};
constexpr RouteTexts kFeedbackTexts{"Sign in to send feedback.", "Sign in again to send feedback.",
                                    "Feedback submission canceled."};

// {"category": "unknown", "source": "abstained"}: the catalogue had no answer.
bool abstained(std::string_view body) {
  // A body that does not parse, is not an object or lacks either string yields false, so classify
  // treats it as a real answer and passes it on instead of asking the second route.
  auto doc = json::parse(body, {.max_bytes = transport::kMaxBody});
  if (!doc || !doc->is_object()) return false;
  const json::Value* category = doc->find("category");
  const json::Value* source = doc->find("source");
  return category && source && category->as_string() && source->as_string() &&
         *category->as_string() == "unknown" && *source->as_string() == "abstained";
}

// A 200 alone does not count as delivered: the body must be an object whose "success" equals true.
// A missing field or a body that does not parse counts as unconfirmed.
bool feedback_confirmed(std::string_view body) {
  auto doc = json::parse(body, {.max_bytes = transport::kMaxBody});
  if (!doc || !doc->is_object()) return false;
  const json::Value* success = doc->find("success");
  return success && success->as_bool() == std::optional<bool>(true);
}

}  // namespace

// Brings the saved account in line with what an answer did to its cookie. True means the session
// goes on, false means the account was cleared and the cleared state published, and an error means
// that applying, clearing or storing failed. The caller must keep set_cookies alive until the task
// finishes, because it is taken by reference.
rt::Task<std::expected<bool, std::string>> Actor::settle_credential(
    cookies::SessionCredential credential, const std::vector<std::string>& set_cookies,
    std::uint16_t status, std::uint64_t epoch) {
  auto changed = credential.apply(set_cookies, unix_now());
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // The new cookies are applied first, so this also catches an answer that leaves no sendable
  // header, for example a 200 whose cookies expire the session.
  if (status == 401 || !credential.header(unix_now())) {
    // The backend no longer accepts the session: the account ends here.
    auto cleared = co_await clear();
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    // The handle ignores this when the epoch is no longer current, so an old request cannot
    // overwrite the state of a newer one.
    handle_.publish(epoch, std::move(*cleared));
    co_return false;
  }
  // The credential store is written only when the answer really altered the cookie. A failed write
  // is reported as an error, not as a lost session.
  if (*changed) {
    auto stored = store_rotated(credential);
    auto kept = co_await std::move(stored);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
  }
  co_return true;
}

// Sends one request with the saved cookie and returns the answer whatever its HTTP status, except
// 401, which becomes Refused. Callers therefore still have to check the status. The three
// sentences are views and must outlive the task; the callers pass constants.
rt::Task<ResponseResult> Actor::authorized_post(transport::Route route, std::string body,
                                                std::uint64_t epoch, std::string_view no_session,
                                                std::string_view refused,
                                                std::string_view moved_on) {
  using Kind = RequestFailure::Kind;
  // A missing account and a cookie that no longer gives a header end the same way, before anything
  // is sent.
  const RequestFailure no_saved{Kind::NoSession, std::string(no_session)};
  if (!saved_valid()) co_return std::unexpected(no_saved);
  // The request works on its own copy, which settle_credential later updates from the answer and
  // stores if it changed.
  cookies::SessionCredential credential = saved_->cookie;
  std::optional<std::string> header = credential.header(unix_now());
  if (!header) co_return std::unexpected(no_saved);
  auto sent = net(std::move(route), std::move(header), std::move(body), epoch);
  ResponseResult answer = co_await std::move(sent);
  if (!answer) co_return answer;
  // Settling comes before the epoch check, so a rotated cookie is handled even when the answer
  // itself is about to be discarded as MovedOn.
  auto settled =
      settle_credential(std::move(credential), answer->set_cookies, answer->status, epoch);
  auto kept = co_await std::move(settled);
  if (!kept) {
    RequestFailure failed{Kind::Failed, std::move(kept.error())};
    co_return std::unexpected(std::move(failed));
  }
  if (!*kept) {
    RequestFailure ended{Kind::Refused, std::string(refused)};
    co_return std::unexpected(std::move(ended));
  }
  if (handle_.epoch() != epoch) {
    RequestFailure moved{Kind::MovedOn, std::string(moved_on)};
    co_return std::unexpected(std::move(moved));
  }
  co_return answer;
}

rt::Task<RouteBytes> Actor::classification_route(transport::Route route, std::string body,
                                                 std::uint64_t epoch) {
  // Read before the route is moved into the request below; afterwards the variant could no longer
  // be relied on to tell which route was asked.
  const bool evidence =
      std::holds_alternative<transport::Route::ClassificationEvidence>(route.value);
  auto sent =
      authorized_post(std::move(route), std::move(body), epoch, kClassificationTexts.no_session,
                      kClassificationTexts.refused, kClassificationTexts.moved_on);
  ResponseResult answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  using Kind = RequestFailure::Kind;
  RequestFailure failure;
  switch (answer->status) {
    case 200:
      // The status and the body fail separately: a 200 can still carry a body error, which is
      // passed on as Failed.
      if (!answer->body) {
        RequestFailure unreadable{Kind::Failed, std::move(answer->body.error())};
        co_return std::unexpected(std::move(unreadable));
      }
      co_return std::move(*answer->body);
    // Both statuses mean "not rolled out" here, and classify relies on that kind to block the
    // evidence route and to fall back. A 429 or another status gives Failed, which does neither.
    case 404:
    case 503:
      failure = {Kind::NotRolledOut,
                 evidence ? std::string(kCatalogRollout)
                          : std::string("AI classification awaits a separately authorized server "
                                        "rollout.")};
      break;
    case 429:
      failure = {
          Kind::Failed,
          "Classification limit reached. Cached games and manual tracking remain available."};
      break;
    default:
      failure = {Kind::Failed,
                 "Classification unavailable. Cached games and manual tracking remain available."};
      break;
  }
  co_return std::unexpected(std::move(failure));
}

// Asks the evidence route first and, if the job allows it, the classification route second. With
// escalation on, a 404 from the first leads to the second, and so does an "unknown"/"abstained"
// body; a 429 is returned as it is.
rt::Task<void> Actor::classify(Action::Classify job, std::uint64_t epoch) {
  using Kind = RequestFailure::Kind;
  const RequestFailure not_rolled_out{Kind::NotRolledOut, std::string(kCatalogRollout)};
  // Starts out as the "not rolled out" failure, so a blocked evidence route takes the same path
  // below as one that has just answered 404.
  RouteBytes evidence = std::unexpected(not_rolled_out);
  const bool blocked = catalog_blocked_until_ && rt::now() < *catalog_blocked_until_;
  if (!blocked) {
    auto asked = classification_route(transport::Route::ClassificationEvidence{},
                                      json::to_compact(job.request), epoch);
    evidence = co_await std::move(asked);
    if (!evidence && evidence.error().kind == Kind::NotRolledOut) {
      // Not rolled out: ask again in a day at the earliest.
      catalog_blocked_until_ = rt::now() + kEvidenceBlock;
    }
  }
  RouteBytes answer = std::move(evidence);
  if (job.escalate) {
    // Without escalation the first answer is final. With it, only an abstention or NotRolledOut
    // leads on; a network failure or a used-up limit does not cause a second request.
    const bool escalate = answer ? abstained(*answer) : answer.error().kind == Kind::NotRolledOut;
    if (escalate) {
      // The second route receives only the "metadata" member, not the whole request object, and a
      // JSON null if that member is absent.
      const json::Value* metadata = job.request.find("metadata");
      std::string body = metadata ? json::to_compact(*metadata) : std::string("null");
      transport::Route route = transport::Route::Classification{job.background, job.lookup};
      auto asked = classification_route(std::move(route), std::move(body), epoch);
      answer = co_await std::move(asked);
    }
  }
  // Returning without a reply destroys the sender held by the job, and the waiting front then
  // answers with its own "canceled" sentence.
  if (handle_.epoch() != epoch) co_return;
  if (answer) {
    job.reply.send(std::move(*answer));
  } else {
    job.reply.send(std::unexpected(std::move(answer.error().text)));
  }
}

namespace {

// Sees only statuses other than 200 and 401, since fitness_request has dealt with those two before
// or apart from this lookup.
std::string_view workouts_status_text(std::uint16_t status) {
  switch (status) {
    case 403:
      return "Link your Riot ID in the mobile app, then verify your saved account.";
    case 404:
      return "No synced fitness profile yet. Link your Riot ID and sync in the mobile app.";
    case 429:
      return "Too many requests. Wait before refreshing fitness data.";
    case 503:
      return "Fitness data is temporarily unavailable. Retry later.";
    default:
      return "Could not load fitness data. Retry later.";
  }
}

}  // namespace

// Follows the same order as authorized_post but needs an account identifier for the route, sends
// no body and returns plain sentences instead of failure kinds.
rt::Task<FitnessResult> Actor::fitness_request(std::optional<std::uint64_t> cursor,
                                               std::uint64_t epoch) {
  const auto fail = [](std::string_view text) { return FitnessResult(std::unexpect, text); };
  if (!saved_valid()) co_return fail("Sign in to see your synced fitness data.");
  // Copied out of the saved account, then checked before it becomes part of the route; an absent
  // or unusable value ends here without a request.
  const std::optional<std::string> puuid = saved_->user.puuid;
  if (!puuid || !transport::usable_puuid(*puuid)) {
    co_return fail("Link your Riot ID in the mobile app, then verify your saved account.");
  }
  cookies::SessionCredential credential = saved_->cookie;
  std::optional<std::string> header = credential.header(unix_now());
  if (!header) co_return fail("Sign in again to see your fitness data.");
  transport::Route route = transport::Route::ValidatedWorkouts{*puuid, cursor};
  auto sent = net(std::move(route), std::move(header), std::nullopt, epoch);
  ResponseResult answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error().text));
  auto settled =
      settle_credential(std::move(credential), answer->set_cookies, answer->status, epoch);
  auto kept = co_await std::move(settled);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (!*kept) co_return fail("Your session expired. Sign in again.");
  // Checked after settling, so the cookie is kept up to date, but before the body is read, so a
  // page fetched for an earlier epoch is not shown.
  if (handle_.epoch() != epoch) co_return fail("Account changed. Refresh your data.");
  if (answer->status != 200) co_return fail(workouts_status_text(answer->status));
  if (!answer->body) co_return std::unexpected(std::move(answer->body.error()));
  // The cursor that was asked for goes along, so the page is judged against the request it
  // answers.
  auto page = fitness::accept(*answer->body, cursor);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return fitness::Data{std::move(*page), saved_ ? saved_->user.id : std::string()};
}

rt::Task<void> Actor::fitness(Action::Fitness job, std::uint64_t epoch) {
  auto requested = fitness_request(job.cursor, epoch);
  FitnessResult result = co_await std::move(requested);
  // With a stale epoch the reply is dropped unsent, and the front reports the account change
  // itself.
  if (handle_.epoch() == epoch) job.reply.send(std::move(result));
}

rt::Task<void> Actor::upload(Action::UploadSessions job, std::uint64_t epoch) {
  auto sent =
      authorized_post(transport::Route::PlaySessions{}, json::to_compact(job.body), epoch,
                      kSessionTexts.no_session, kSessionTexts.refused, kSessionTexts.moved_on);
  ResponseResult answer = co_await std::move(sent);
  // A placeholder that each branch below replaces.
  BytesResult result = std::unexpected(std::string());
  if (!answer) {
    result = std::unexpected(std::move(answer.error().text));
  } else if (answer->status == 200) {
    // Moves the body result over whole, so a body that could not be read arrives as its own error.
    result = std::move(answer->body);
  } else if (answer->status == 429) {
    result = std::unexpected(std::string("Session sharing limit reached; retrying later."));
  } else if (answer->status == 404 || answer->status == 503) {
    result = std::unexpected(std::string("Session sharing is unavailable; retrying later."));
  } else {
    result = std::unexpected(std::string("Session sharing failed; retrying later."));
  }
  if (handle_.epoch() == epoch) job.reply.send(std::move(result));
}

rt::Task<void> Actor::feedback(Action::Feedback job, std::uint64_t epoch) {
  json::Writer body;
  body.begin_object().key("message").string(job.message).end_object();
  auto sent =
      authorized_post(transport::Route::Feedback{}, body.take(), epoch, kFeedbackTexts.no_session,
                      kFeedbackTexts.refused, kFeedbackTexts.moved_on);
  ResponseResult answer = co_await std::move(sent);
  // Starts as success and stays so only on a 200 with a confirmed body; the other paths assign a
  // sentence.
  DoneResult result;
  if (!answer) {
    // Account-related failures keep their own sentence, since the user can act on it. Failed and
    // NotRolledOut are replaced by a general one, so transport details do not reach the feedback
    // form.
    switch (answer.error().kind) {
      case RequestFailure::Kind::NoSession:
      case RequestFailure::Kind::Refused:
      case RequestFailure::Kind::MovedOn:
        result = std::unexpected(std::move(answer.error().text));
        break;
      case RequestFailure::Kind::Canceled:
        result = std::unexpected(std::string(kFeedbackTexts.moved_on));
        break;
      case RequestFailure::Kind::Failed:
      case RequestFailure::Kind::NotRolledOut:
        result = std::unexpected(
            std::string("Could not send feedback. Check your connection and try again."));
        break;
    }
  } else if (answer->status == 200) {
    if (!answer->body || !feedback_confirmed(*answer->body)) {
      result =
          std::unexpected(std::string("Could not confirm feedback delivery. Please try again."));
    }
  } else if (answer->status == 429) {
    result = std::unexpected(std::string("Too many reports. Please try again later."));
  } else if (answer->status == 502) {
    result = std::unexpected(std::string("Feedback delivery failed. Please try again later."));
  } else if (answer->status == 503) {
    result = std::unexpected(
        std::string("Feedback is temporarily unavailable. Please try again later."));
  } else {
    result = std::unexpected(std::string("Could not send feedback. Please try again."));
  }
  if (handle_.epoch() == epoch) job.reply.send(std::move(result));
}

}  // namespace corvane::auth
