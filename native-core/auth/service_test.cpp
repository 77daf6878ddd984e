/*
 * Exercises the account service through restore at start, email and browser sign-in, sign-out,
 * timers, credentialed requests and the update hand-off. The fixture tests run it against a
 * loopback backend, with a fake browser that records what it was asked to do and a virtual clock
 * that stands still until advanced. Replies and stored credentials have to be in place first,
 * because starting the service launches the restore. A test then submits actions and checks the
 * returned snapshot, the requests the server received and the stored session. The epoch links
 * these steps: a sign-out moves it on, so results from an older attempt are dropped.
 */
#include "native-core/auth/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "native-core/auth/actor.hpp"
#include "native-core/auth/io.hpp"
#include "platform/common/base64.hpp"
#include "platform/common/sha256.hpp"
#include "platform/desktop/credential_store.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/backend_replies.hpp"
#include "tests/support/block_within.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/own_process.hpp"

namespace corvane::auth {
namespace {

namespace rt = corvane::runtime;
namespace json = corvane::common::json;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

// The service name and account under which the session is stored. Tests seed and inspect the
// credential store directly with this pair, so it has to match what the service itself uses.
const std::string kService = "rid.eradovaruriror.ozodizu.auth";
const std::string kAccount = "production-betterauth-session";
const std::string kConfig = test::backend_config();
// 26 letters and 6 digits make 32 characters, the length the typed-code check demands.
const std::string kCode = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

// The default max_age of 604'800 seconds is seven days (7 * 86'400). The __Secure- name prefix
// obliges the cookie to carry the Secure attribute, so the two belong together.
std::string session_cookie(const std::string& value, int max_age = 604'800) {
  return "__Secure-better-auth.session_token=" + value +
         "; Path=/; Secure; HttpOnly; Max-Age=" + std::to_string(max_age);
}

Reply with_cookie(Reply reply, const std::string& cookie) {
  reply.headers.emplace_back("Set-Cookie", cookie);
  return reply;
}

// The 2999 expiry keeps the local expiry check from rejecting this session; the restore test
// overwrites that field to get an expired one. The ids differ on purpose: u-1 identifies the
// account, while p-1 appears in the workout route.
SavedSession saved_session(const std::string& cookie = "saved-cookie") {
  return SavedSession{cookies::SessionCookie{cookie, 4'000'000'000},
                      AccountUser{"u-1", "Ana", "ana@example.org", "p-1"}, "2999-01-01T00:00:00Z"};
}

// The closure holds its own reference to the fake, and a store it opens works on that same fake.
// What the service writes is therefore visible to the test, and what the test puts there is
// visible to the service.
vault::StoreOpener opener(const std::shared_ptr<desktop::FakeCredentialStore>& fake) {
  return [fake]()
             -> std::expected<std::unique_ptr<desktop::CredentialStore>, desktop::CredentialError> {
    return desktop::share(fake);
  };
}

// The callback URL the sign-in page would hand back for the attempt the bridge was opened with.
std::string callback_for(const std::string& page_url, const std::string& code = kCode) {
  // Adding 6 skips the text "state=" itself. For "state=abc&x=1" the start lands on 'a' and the
  // length is 3. With no '&' after it, the length becomes huge and substr stops at the end of the
  // URL. The URL must contain "state=".
  const auto at = page_url.find("state=") + 6;
  const std::string state = page_url.substr(at, page_url.find('&', at) - at);
  // The envelope repeats the state taken from the page URL, which lets the service match the
  // callback to its pending attempt. It travels in the URL fragment, hence the URL-safe alphabet
  // without padding.
  const std::string envelope = R"({"identifier":")" + code + R"(","state":")" + state + R"("})";
  return "rid.eradovaruriror.ozodizu://auth/callback#token=" +
         common::base64_encode(envelope, common::Base64Variant::kUrlSafeNoPad);
}

// Matches the key together with its '=', so "code_challenge" does not stop at a longer name such
// as "code_challenge_method". The key must be present, and the value comes back as written,
// without percent-decoding.
std::string value_of(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=") + key.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

// Takes the handle and the predicate by value, because a coroutine keeps its parameters in its own
// frame while a reference to a caller's temporary could dangle across a suspension.
rt::Task<AccountSnapshot> until(AuthHandle auth, std::function<bool(const AccountSnapshot&)> ok) {
  // Subscribe before the first look at the snapshot. With the order reversed, a change landing
  // between the look and the subscription would be missed, and the wait could hang.
  auto changes = auth.changes();
  for (;;) {
    auto now = auth.snapshot();
    if (now && ok(*now)) co_return *now;
    co_await changes.changed();
  }
}

// A loopback backend, a fake browser and a credential store; virtual time for the timers.
class Account : public ::testing::Test {
 protected:
  // Registers the replies the service needs in nearly every scenario. The default session check
  // also rotates the cookie, so a restore or sign-in ends with "fresh-cookie" stored unless the
  // test registers another reply before it.
  Account() {
    // The client is pointed at the loopback server's origin and given that server's CA file, so
    // its certificate can be verified.
    auto settings = http::api_settings(server_.origin(), server_.ca_file());
    client_ = *http::Client::build(settings);
    server_.on("GET", "/app/config", Reply::json(kConfig));
    server_.on("GET", "/api/auth/get-session",
               with_cookie(Reply::json(test::kSessionReply), session_cookie("fresh-cookie")));
  }
  // The service is shut down and released while the runtime still works, then the runtime gets up
  // to five seconds to stop. auth_ may be empty, since a test can build its own handle instead of
  // calling start().
  ~Account() override {
    if (auth_) auth_->shutdown();
    auth_.reset();
    // Let go of every connection first, so the server does not wait out their keep-alive.
    runtime_.shutdown(5s);
    client_.reset();
  }

  // An empty opener selects the fake store. The restore begins without further calls, so store
  // contents, failures and replies that should affect it must be set up beforehand. The returned
  // reference points into auth_ and lasts as long as that handle.
  AuthHandle& start(vault::StoreOpener store = {}) {
    auto io = std::make_shared<NativeIo>(true, 0, client_, store ? store : opener(store_));
    auth_ = AuthHandle::with_io(runtime_, io, bridge_, AuthOptions{});
    return *auth_;
  }

  // The clock is virtual and moves only when a test advances it: the waits below are bounded in
  // real time.
  AccountSnapshot wait_for(AccountStatus status) {
    return test::block_on_within(
        runtime_, kWaitLimit,
        until(*auth_, [status](const AccountSnapshot& s) { return s.status == status; }),
        "the account status " + std::string(status_name(status)));
  }

  template <class T>
  T run(rt::Task<T> task) {
    return test::block_on_within(runtime_, kWaitLimit, std::move(task), "an account operation");
  }

  // Real seconds, not virtual ones: a hung operation fails the test after a minute even though the
  // virtual clock is standing still.
  static constexpr std::chrono::seconds kWaitLimit{60};

  // Seeds the store, then starts, in that order, so the restore finds the session. By the time
  // this returns, the server has received one get-session request, which later request counts have
  // to include.
  AccountSnapshot signed_in_by_restore() {
    store_->put(kService, kAccount, {vault::to_json(saved_session()), "x"});
    start();
    return wait_for(AccountStatus::Authenticated);
  }

  // Reads the fake store directly, bypassing the service. A missing entry gives nullopt, so
  // callers that dereference the result rely on a session having been saved.
  std::optional<SavedSession> stored() const {
    auto item = store_->item(kService, kAccount);
    if (!item) return std::nullopt;
    return vault::parse_saved_session(item->secret);
  }

  // Declared first and therefore destroyed last, after the members that use it. Without automatic
  // advancing, timers fire only when a test calls advance(), which makes exact boundaries such as
  // 299 and 300 seconds testable.
  rt::Runtime runtime_{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  LoopbackServer server_;  // stops (cutting its delays) before the runtime shuts down
  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<desktop::FakeCredentialStore> store_ =
      std::make_shared<desktop::FakeCredentialStore>();
  std::shared_ptr<browser::FakeBrowserSession> bridge_ =
      std::make_shared<browser::FakeBrowserSession>();
  // Optional because the service is created by start() or by the test itself, once the options,
  // the store and the replies are ready.
  std::optional<AuthHandle> auth_;
};

TEST_F(Account, EmailSignInKeepsTheSessionInTheKeyringAndSignOutRemovesIt) {
  // Checked before the keyring is created, so a process in which this returns true leaves without
  // setting one up.
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  server_.on("POST", "/api/auth/email-otp/send-verification-otp",
             Reply::json(R"({"success":true})"));
  server_.on("POST", "/api/auth/sign-in/email-otp",
             with_cookie(Reply::json(R"({"token":"t-1"})"), session_cookie("signed-in")));
  server_.on("POST", "/api/auth/sign-out", Reply::json(R"({"success":true})"));
  // Uses the system's credential store in place of the fake, so this test covers the path through
  // the private keyring.
  AuthHandle& auth = start(vault::system_store());
  EXPECT_EQ(wait_for(AccountStatus::SignedOut), AccountSnapshot::signed_out());

  // The address goes in with surrounding spaces and capitals. The request body checked below shows
  // that it is trimmed and lowercased before being sent.
  auto sent = run(auth.send_email_otp("  Ana@Example.ORG "));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->status, AccountStatus::OtpSent);
  EXPECT_EQ(server_.received("/api/auth/email-otp/send-verification-otp").at(0).body,
            R"({"email":"ana@example.org","type":"sign-in"})");

  auto verified = run(auth.verify_email_otp("ana@example.org", "123456"));
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->status, AccountStatus::Authenticated);
  EXPECT_EQ(verified->user->id, "u-1");
  EXPECT_EQ(verified->expires_at, "2999-01-01T00:00:00Z");
  // The session check presents the cookie that the sign-in reply has just set. Its own reply then
  // replaces that cookie, which is why the keyring ends up with a different value.
  EXPECT_EQ(server_.received("/api/auth/get-session").at(0).header("cookie"),
            "__Secure-better-auth.session_token=signed-in");

  // Reads the entry with the secret-tool program rather than through the service, so the check
  // does not depend on the code under test.
  auto lookup = [&] {
    return keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount}).out;
  };
  auto kept = vault::parse_saved_session(lookup());
  ASSERT_TRUE(kept.has_value());
  // The session check rotated the cookie; the keyring holds the rotated one.
  EXPECT_EQ(kept->cookie.cookie()->value, "fresh-cookie");
  EXPECT_EQ(kept->user.id, "u-1");

  // Sign-out has two steps. Admission publishes the signed-out state at once, before any waiting,
  // and finish() completes the operation. After it, the backend has received one revocation
  // carrying the rotated cookie, and the keyring entry is gone.
  auto interruption = auth.admit_interruption(Action::SignOut{});
  ASSERT_TRUE(interruption.has_value()) << interruption.error();
  EXPECT_EQ(auth.snapshot()->status, AccountStatus::SignedOut);
  auto out = run(interruption->finish());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, AccountSnapshot::signed_out());
  auto revoke = server_.received("/api/auth/sign-out");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0].header("cookie"), "__Secure-better-auth.session_token=fresh-cookie");
  EXPECT_EQ(revoke[0].body, "{}");
  EXPECT_EQ(lookup(), "");
}

TEST_F(Account, RestoreAtStart) {
  // One restore scenario: what the store holds at start, how the backend answers the session
  // check, and the expected status and fate of the stored entry.
  struct Case {
    const char* name;
    std::optional<SavedSession> saved;
    Reply session;
    std::string status;
    bool kept;
  };
  SavedSession expired = saved_session();
  expired.expires_at = "2001-01-01T00:00:00Z";
  // The rule behind the table is that a definite refusal (401 or a null session) or a local expiry
  // removes the stored session, while a 500 says nothing about its validity. In that case the
  // entry stays and the account is offline, still showing its user.
  const Case cases[] = {
      {"nothing saved", std::nullopt, Reply::json(test::kSessionReply), "signed_out", false},
      {"confirmed", saved_session(), Reply::json(test::kSessionReply), "authenticated", true},
      {"refused", saved_session(), Reply::json("{}", 401), "signed_out", false},
      {"null session", saved_session(), Reply::json("null"), "signed_out", false},
      {"expired locally", expired, Reply::json(test::kSessionReply), "signed_out", false},
      {"backend down", saved_session(), Reply::json("{}", 500), "offline", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime, store and service per case, so no state leaks between scenarios. The server
    // and the client are shared, which is why the request count after the loop covers the whole
    // table.
    rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
    auto store = std::make_shared<desktop::FakeCredentialStore>();
    if (c.saved) store->put(kService, kAccount, {vault::to_json(*c.saved), "old label"});
    // Replaces the fixture's default reply. No cookie is rotated here, so the confirmed case does
    // not depend on a write.
    server_.on("GET", "/api/auth/get-session", c.session);
    auto io = std::make_shared<NativeIo>(true, 0, client_, opener(store));
    AuthHandle auth = AuthHandle::with_io(runtime, io, bridge_, AuthOptions{});
    auto snapshot = runtime.block_on(
        until(auth, [](const AccountSnapshot& s) { return s.status != AccountStatus::Restoring; }));
    EXPECT_EQ(status_name(snapshot.status), c.status);
    EXPECT_EQ(store->item(kService, kAccount).has_value(), c.kept);
    if (snapshot.status == AccountStatus::Offline) {
      EXPECT_EQ(snapshot.user->id, "u-1");
      EXPECT_EQ(snapshot.message, "Sign-in was not accepted. Retry or request a new code.");
    }
    // The service counts as idle once the restore has settled, whatever its outcome, including
    // offline.
    EXPECT_TRUE(auth.update_idle());
    auth.shutdown();
  }
  // The four requests come from the confirmed, refused, null-session and backend-down cases. With
  // nothing saved there is no session to check either.
  EXPECT_EQ(server_.received("/api/auth/get-session").size(), 4u);  // never for "expired locally"
}

// A restore held for the window's first frame, which is painted (true) or never is (false).
class HeldRestore : public Account, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldRestore, ReadsTheKeyringOnceTheFirstFrameIsPaintedOrAtTheLimit) {
  const bool painted = GetParam();
  store_->put(kService, kAccount, {vault::to_json(saved_session()), "x"});
  // Shared ownership lets the opener, which is handed over to the service, and the test look at
  // the same counter.
  auto opened = std::make_shared<std::atomic<int>>(0);
  vault::StoreOpener counted = [opened, inner = opener(store_)] {
    ++*opened;
    return inner();
  };
  auto [release, released] = rt::watch<bool>(false);
  AuthOptions options;
  // The hold ends on whichever comes first, the released signal or five virtual seconds from now.
  options.restore_hold = rt::Hold{std::move(released), runtime_.now() + 5s};
  auth_ = AuthHandle::with_io(runtime_, std::make_shared<NativeIo>(true, 0, client_, counted),
                              bridge_, std::move(options));
  // Two seconds is within the limit, so the store must still be unopened and the account still
  // restoring in both variants.
  runtime_.advance(2s);
  EXPECT_EQ(opened->load(), 0);
  EXPECT_EQ(auth_->snapshot()->status, AccountStatus::Restoring);
  if (painted) {
    release.send(true);
  } else {
    // 2 s + 2.999 s = 4.999 s, one millisecond short of the limit. The next advance reaches
    // exactly 5 s, and the restore starts without a painted frame.
    runtime_.advance(3s - 1ms);
    EXPECT_EQ(opened->load(), 0);
    runtime_.advance(1ms);
  }
  EXPECT_EQ(wait_for(AccountStatus::Authenticated).user->id, "u-1");
  // Not an exact count, because the default reply rotates the cookie and the store is then written
  // as well as read.
  EXPECT_GT(opened->load(), 0);
  EXPECT_EQ(server_.received("/api/auth/get-session").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Painted, HeldRestore, ::testing::Bool());

// The reply carries no cookie, so there is nothing new to save. Writes are set to fail, which
// means an unnecessary one would show up as an error status instead of Authenticated.
TEST_F(Account, AConfirmedUnchangedSessionIsNotWrittenAgain) {
  server_.on("GET", "/api/auth/get-session", Reply::json(test::kSessionReply));
  store_->fail({.set = desktop::CredentialError::Failed});  // a write would end the session
  signed_in_by_restore();
  EXPECT_EQ(store_->item(kService, kAccount)->secret, vault::to_json(saved_session()));
}

// The default reply rotates the cookie, but the store refuses the write. The old entry is removed
// as well, so a later start does not pick up the replaced cookie. Seeding through put() still
// works, as the failure applies to the service's writes.
TEST_F(Account, ARotatedCookieThatCannotBeSavedForgetsTheSession) {
  store_->fail({.set = desktop::CredentialError::Locked});
  store_->put(kService, kAccount, {vault::to_json(saved_session()), "x"});
  start();
  auto failed = wait_for(AccountStatus::Error);
  EXPECT_EQ(failed.message,
            "Cannot save to the OS credential vault. No plaintext fallback is used.");
  EXPECT_FALSE(store_->item(kService, kAccount).has_value());
}

TEST_F(Account, BrowserSignInByCallbackUrlAndByTypedCode) {
  server_.on("POST", "/api/auth/electron/token",
             with_cookie(Reply::json(R"({"token":"t"})"), session_cookie("browser-cookie")));
  AuthHandle& auth = start();
  wait_for(AccountStatus::SignedOut);

  // Both ways of finishing run against the same service. The sign-out at the end of the round
  // returns it to the signed-out state for the next one.
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed code" : "callback URL");
    auto started = run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Riot}));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->status, AccountStatus::OauthPending);
    EXPECT_EQ(started->message,
              "Finish sign-in in your browser. This attempt expires in five minutes.");
    const std::string page = bridge_->opened_urls().back();
    EXPECT_EQ(value_of(page, "provider"), "riot");
    // Without a registered callback address the account points to the typed code.
    EXPECT_EQ(auth.snapshot()->message, started->message);
    // The registration state is reflected in the next snapshot() while the attempt stays pending,
    // and restoring it brings the original message back.
    bridge_->set_callback_registered(false);
    EXPECT_EQ(auth.snapshot()->message,
              "Automatic return is unavailable. Choose Having trouble returning? to finish "
              "sign-in.");
    bridge_->set_callback_registered(true);
    // The attempt number given to the browser is the account epoch, which is what allows a late
    // result to be recognised as stale.
    EXPECT_EQ(bridge_->opened_attempts().back(), auth.epoch());
    const std::uint64_t attempt = auth.epoch();

    if (typed) {
      // A bad code keeps the attempt; the right one finishes it.
      auto wrong = run(auth.submit(Action::ManualCode{"short"}));
      ASSERT_TRUE(wrong.has_value());
      EXPECT_EQ(wrong->status, AccountStatus::OauthPending);
      EXPECT_EQ(wrong->message, "Enter the 32-character code shown by the sign-in page.");
      // The surrounding space and newline are what a pasted code may carry; they are stripped
      // before the length check and the exchange.
      auto done = run(auth.submit(Action::ManualCode{" " + kCode + "\n"}));
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->status, AccountStatus::Authenticated);
    } else {
      // callback() returns nothing to wait on, so the result is observed through the status.
      auth.callback(callback_for(page));
      wait_for(AccountStatus::Authenticated);
    }
    EXPECT_EQ(auth.epoch(), attempt);  // completing steps keep the epoch
    // The server keeps requests from both rounds, so the last one belongs to this round.
    auto exchange = server_.received("/api/auth/electron/token").back();
    auto body = json::parse(exchange.body).value();
    EXPECT_EQ(*body.find("token")->as_string(), kCode);
    EXPECT_EQ(*body.find("state")->as_string(), value_of(page, "state"));
    // The page got the S256 challenge of the verifier that was redeemed.
    EXPECT_EQ(oauth::challenge(*body.find("code_verifier")->as_string()),
              value_of(page, "code_challenge"));
    EXPECT_EQ(bridge_->cancels().back(), attempt);  // the browser closes once redeemed
    // The exchange supplied "browser-cookie"; the session check that followed rotated it, and the
    // rotated value is the one saved.
    EXPECT_EQ(stored()->cookie.cookie()->value, "fresh-cookie");

    auto out = auth.admit_interruption(Action::SignOut{});
    ASSERT_TRUE(out.has_value());
    run(out->finish());
  }
}

TEST_F(Account, SignOutWhileABrowserSignInIsPendingDropsTheLateResult) {
  AuthHandle& auth = start();
  wait_for(AccountStatus::SignedOut);
  ASSERT_TRUE(run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Google})).has_value());
  const std::uint64_t attempt = auth.epoch();
  // Built while the attempt is live and with its real state value, so what makes it useless later
  // is the sign-out and not a malformed callback.
  const std::string late = callback_for(bridge_->opened_urls().back());

  auto out = auth.admit_interruption(Action::SignOut{});
  ASSERT_TRUE(out.has_value());
  // Admission alone moves the epoch on by one, cancels the browser attempt and publishes the
  // signed-out state; finish() has not run yet.
  EXPECT_EQ(auth.epoch(), attempt + 1);
  EXPECT_EQ(auth.snapshot()->status, AccountStatus::SignedOut);
  EXPECT_EQ(bridge_->cancels(), std::vector<std::uint64_t>{attempt});
  EXPECT_FALSE(bridge_->latest_is_current());
  ASSERT_TRUE(run(out->finish()).has_value());

  // The browser's result and a URL-scheme callback arriving afterwards change nothing.
  EXPECT_FALSE(bridge_->finish(browser::BrowserResult::callback(late), attempt));
  auth.browser_complete(attempt, browser::BrowserResult::callback(late));
  auth.callback(late);
  // Gives work queued by the late callbacks a chance to run before the checks that nothing
  // changed.
  runtime_.advance(60s);
  EXPECT_EQ(*auth.snapshot(), AccountSnapshot::signed_out());
  EXPECT_EQ(auth.epoch(), attempt + 1);
  EXPECT_TRUE(server_.received("/api/auth/electron/token").empty());
}

TEST_F(Account, BrowserResultsAndCancel) {
  AuthHandle& auth = start();
  wait_for(AccountStatus::SignedOut);

  // The user closes the browser: signed out, and a typed code has no attempt left.
  ASSERT_TRUE(run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Google})).has_value());
  // Without an attempt number the fake browser reports on its latest request.
  ASSERT_TRUE(bridge_->finish(browser::BrowserResult::canceled()));
  wait_for(AccountStatus::SignedOut);
  auto typed = run(auth.submit(Action::ManualCode{kCode}));
  // The refusal arrives as a snapshot with an error status, not as a failed call, which is why the
  // result is dereferenced directly.
  EXPECT_EQ(typed->status, AccountStatus::Error);
  EXPECT_EQ(typed->message, "No active browser sign-in. Start again.");

  // A malformed URL from the operating system keeps the attempt; from the browser it ends it.
  ASSERT_TRUE(run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Google})).has_value());
  auth.callback("rid.eradovaruriror.ozodizu://auth/callback#token=@@@@");
  wait_for(AccountStatus::OauthPending);
  // The status was already pending, so waiting for it proves little. Waiting for the message shows
  // that the bad URL has really been handled.
  run(until(auth,
            [](const AccountSnapshot& s) { return s.message == "Invalid sign-in callback."; }));
  ASSERT_TRUE(bridge_->finish(
      browser::BrowserResult::callback("rid.eradovaruriror.ozodizu://auth/callback#token=@@@@")));
  // The message is the same as for the system callback; the status is what tells an ended attempt
  // from a surviving one.
  auto ended = wait_for(AccountStatus::Error);
  EXPECT_EQ(ended.message, "Invalid sign-in callback.");

  // Cancel while pending.
  ASSERT_TRUE(run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Google})).has_value());
  const std::uint64_t attempt = auth.epoch();
  auto cancel = auth.admit_interruption(Action::CancelSignIn{});
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(run(cancel->finish()).value(), AccountSnapshot::signed_out());
  EXPECT_EQ(bridge_->cancels().back(), attempt);

  // A browser that does not open.
  bridge_->fail_open("no browser");
  auto refused = run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Google}));
  EXPECT_EQ(refused->status, AccountStatus::Error);
  EXPECT_EQ(refused->message, "Could not open the system browser. Cancel and retry.");
}

TEST_F(Account, TheTimerEndsABrowserAttemptAfterFiveMinutes) {
  AuthHandle& auth = start();
  wait_for(AccountStatus::SignedOut);
  ASSERT_TRUE(run(auth.submit(Action::StartBrowserSignIn{SignInProvider::Google})).has_value());
  const std::uint64_t attempt = auth.epoch();
  // 299 s is one second short of five minutes: the attempt is still pending and the browser
  // untouched. The next second reaches 300 s, which ends the attempt and cancels its page.
  runtime_.advance(299s);
  EXPECT_EQ(auth.snapshot()->status, AccountStatus::OauthPending);
  EXPECT_TRUE(bridge_->cancels().empty());
  runtime_.advance(1s);
  EXPECT_EQ(auth.snapshot()->status, AccountStatus::Error);
  EXPECT_EQ(auth.snapshot()->message, "Browser sign-in expired. Start again.");
  EXPECT_EQ(bridge_->cancels(), std::vector<std::uint64_t>{attempt});
}

TEST_F(Account, TheTimerRevalidatesFiveMinutesAfterTheLastConfirmation) {
  signed_in_by_restore();
  // The restore's own check is the last confirmation, so the count stays at 1 until 300 virtual
  // seconds have passed and then becomes 2.
  runtime_.advance(299s);
  EXPECT_EQ(server_.received("/api/auth/get-session").size(), 1u);
  runtime_.advance(1s);
  EXPECT_EQ(server_.received("/api/auth/get-session").size(), 2u);
  EXPECT_EQ(auth_->snapshot()->status, AccountStatus::Authenticated);
}

TEST_F(Account, RefreshAndTheStaleEpochRule) {
  signed_in_by_restore();
  AuthHandle& auth = *auth_;
  // A refused refresh ends the account.
  server_.on("GET", "/api/auth/get-session", Reply::json("{}", 403));
  auto refreshed = run(auth.submit(Action::Refresh{}));
  EXPECT_EQ(refreshed.value(), AccountSnapshot::signed_out());
  EXPECT_FALSE(store_->item(kService, kAccount).has_value());

  // A sign-out while a sign-in request is on the wire abandons it; its result is not published.
  server_.on("POST", "/api/auth/email-otp/send-verification-otp",
             Reply{.status = 200,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = R"({"success":true})",
                   .delay = 20s});
  // The lambda captures nothing and receives the handle as a parameter. The lambda object is gone
  // after this statement, so a capture would dangle once the coroutine resumed, whereas a
  // parameter lives in the coroutine frame.
  rt::TaskHandle pending = runtime_.spawn([](AuthHandle auth) -> rt::Task<void> {
    auto r = co_await auth.send_email_otp("ana@example.org");
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), "Sign-in request canceled.");
    }
  }(auth));
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // Polls in real time until the request has reached the server. Signing out earlier could cancel
  // the operation before anything was sent, and the intended case would not be covered.
  while (server_.received("/api/auth/email-otp/send-verification-otp").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no code was asked for";
    std::this_thread::sleep_for(5ms);
  }
  // An ordinary action is refused while another is pending, but a sign-out is admitted as an
  // interruption and takes over.
  auto busy = run(auth.submit(Action::Refresh{}));
  EXPECT_EQ(busy.error(), "Another account request is pending. Cancel it or wait.");
  auto out = auth.admit_interruption(Action::SignOut{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(run(out->finish()).value(), AccountSnapshot::signed_out());
  // Joining makes sure the expectations inside the spawned task have run before the test goes on.
  run(pending.join());
  EXPECT_EQ(*auth.snapshot(), AccountSnapshot::signed_out());
}

TEST_F(Account, A401OnSessionSharingEmptiesTheVault) {
  signed_in_by_restore();
  AuthHandle& auth = *auth_;
  server_.on("POST", "/play-sessions", Reply::json(R"({"error":"unauthorized"})", 401));
  // The scope is taken while signed in and kept, so that it can be tried again once the account is
  // gone.
  auto scope = auth.classification_scope().value();
  json::Object body;
  body.push_back({"sessions", json::Array{}});
  auto shared = run(auth.upload_sessions(scope, json::Value(std::move(body))));
  EXPECT_EQ(shared.error(), "Sign in again to share game sessions.");
  EXPECT_FALSE(store_->item(kService, kAccount).has_value());
  EXPECT_EQ(*auth.snapshot(), AccountSnapshot::signed_out());
  EXPECT_EQ(server_.received("/play-sessions").at(0).body, R"({"sessions":[]})");
  // The old scope no longer shares anything.
  EXPECT_EQ(run(auth.upload_sessions(scope, json::Value(nullptr))).error(),
            "Sign in to share game sessions.");
}

TEST_F(Account, CredentialedRoutes) {
  signed_in_by_restore();
  AuthHandle& auth = *auth_;
  auto scope = auth.classification_scope().value();
  EXPECT_TRUE(scope.authenticated);

  // Sharing with a rotated cookie writes it back.
  server_.on("POST", "/play-sessions",
             with_cookie(Reply::json(R"({"accepted":1})"), session_cookie("rotated")));
  // The JSON body may be null here because the reply, not the payload, is under test.
  EXPECT_EQ(run(auth.upload_sessions(scope, json::Value(nullptr))).value(), R"({"accepted":1})");
  EXPECT_EQ(stored()->cookie.cookie()->value, "rotated");

  // Evidence not rolled out: escalate to classification, then a day without evidence requests.
  server_.on("POST", "/desktop/classification/evidence", Reply::json("{}", 503));
  server_.on("POST", "/desktop/classification", Reply::json(R"({"category":"game"})"));
  auto metadata = json::Value(std::string("meta"));
  auto first = run(auth.catalog_classification(scope, metadata, std::nullopt, true, false));
  EXPECT_EQ(first.value(), R"({"category":"game"})");
  auto sent = server_.received("/desktop/classification").at(0);
  EXPECT_EQ(sent.body, R"("meta")");
  EXPECT_EQ(sent.header("x-desktop-classification-priority"), "background");
  EXPECT_EQ(server_.received("/desktop/classification/evidence").at(0).body,
            R"({"metadata":"meta","steamAppId":null})");
  // The clock has not moved, so the pause still applies: this call fails without a second evidence
  // request, and the count below stays at 1.
  auto with_id = run(auth.catalog_classification(scope, metadata, 570u, false, false));
  EXPECT_EQ(with_id.error(), "Catalog recognition awaits a separately authorized server rollout.");
  EXPECT_EQ(server_.received("/desktop/classification/evidence").size(), 1u);

  // Feedback.
  server_.on("POST", "/feedback", Reply::json(R"({"success":true})"));
  // The first argument has to match the signed-in account, so "u-2" is refused. The message is
  // trimmed before it is sent.
  EXPECT_TRUE(run(auth.send_feedback("u-1", "  Nice app  ")).has_value());
  EXPECT_EQ(server_.received("/feedback").at(0).body, R"({"message":"Nice app"})");
  EXPECT_EQ(run(auth.send_feedback("u-2", "hi")).error(), "Sign in to send feedback.");
  // Success must be the JSON boolean true. The string "true" does not count as confirmation.
  server_.on("POST", "/feedback", Reply::json(R"({"success":"true"})"));
  EXPECT_EQ(run(auth.send_feedback("u-1", "hi")).error(),
            "Could not confirm feedback delivery. Please try again.");

  // Workouts.
  EXPECT_EQ(run(auth.fitness(0)).error(), "Invalid workout cursor.");
  server_.on("GET", "/fitness/validated-workouts/p-1",
             Reply::json(R"({"workouts":[],"totalWorkouts":0,"nextCursor":40})"));
  // The reply's next cursor equals the one asked for, so following it would fetch the same page
  // again, and the page is rejected. The same reply is valid for the first page, which has no
  // cursor to repeat.
  EXPECT_EQ(run(auth.fitness(40)).error(), "Workout data was invalid. Retry later.");
  auto page = run(auth.fitness(std::nullopt));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->id, "u-1");
  EXPECT_EQ(page->page.next_cursor, 40u);
  // The path uses p-1, while the returned page is labelled with the account id u-1. A first page
  // sends just the limit, with no cursor parameter.
  EXPECT_EQ(server_.received("/fitness/validated-workouts/p-1").back().target,
            "/fitness/validated-workouts/p-1?limit=20");
}

TEST_F(Account, GateAdmissionQueueAndHandoff) {
  // The restore is held (as for the window's first frame) so that it is still running.
  auto [release, released] = rt::watch<bool>(false);
  AuthOptions options;
  options.restore_hold = rt::Hold{std::move(released), runtime_.now() + 1h};
  auth_ =
      AuthHandle::with_io(runtime_, std::make_shared<NativeIo>(true, 0, client_, opener(store_)),
                          bridge_, std::move(options));
  AuthHandle& auth = *auth_;
  // Still restoring: the hand-off waits and is never called.
  bool called = false;
  Handoff handoff = [&called]() -> std::expected<void, std::string> {
    called = true;
    return {};
  };
  // The hand-off is refused rather than queued: the function has still not been called after the
  // restore finishes, so the caller has to try again.
  const auto waiting = auth.handoff_update(handoff);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), "Installation will wait until the account operation finishes.");
  release.send(true);
  wait_for(AccountStatus::SignedOut);
  EXPECT_FALSE(called);

  // A stale publication is refused; an equal one sends no change signal.
  auto changes = auth.changes();
  // An epoch other than the current one is rejected, even a higher one. Publishing the current
  // value again is accepted, but subscribers are not woken.
  EXPECT_FALSE(auth.publish(auth.epoch() + 1, AccountSnapshot::signed_out()));
  EXPECT_TRUE(auth.publish(auth.epoch(), AccountSnapshot::signed_out()));
  EXPECT_FALSE(changes.has_changed());

  // Callbacks are dropped unless a browser sign-in is pending.
  auth.callback(std::string(2048, 'a'));
  runtime_.advance(1s);
  EXPECT_EQ(*auth.snapshot(), AccountSnapshot::signed_out());

  // A failing hand-off leaves everything usable; a successful one closes the service.
  Handoff failing = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("Installer busy."));
  };
  EXPECT_EQ(auth.handoff_update(failing).error(), "Installer busy.");
  EXPECT_TRUE(auth.update_idle());
  const std::uint64_t before = auth.epoch();
  bool quit = false;
  // Composition runs the hand-off first and the quit action after it succeeds. Once this returns,
  // the service is closed for good and the epoch has moved on by one.
  Handoff composed = update_handoff(handoff, [&quit] { quit = true; });
  ASSERT_TRUE(auth.handoff_update(composed).has_value());
  EXPECT_TRUE(called);
  EXPECT_TRUE(quit);
  EXPECT_EQ(auth.epoch(), before + 1);
  EXPECT_EQ(auth.admit(Action::Refresh{}).error(), "Native account service is unavailable.");
  EXPECT_EQ(auth.classification_scope().error(), "Native account service is unavailable.");
  // The last snapshot stays readable after closing, although new actions and scopes are refused.
  EXPECT_TRUE(auth.snapshot().has_value());
  EXPECT_FALSE(auth.update_idle());
  auth.shutdown();  // already closed: nothing changes
  EXPECT_EQ(auth.epoch(), before + 1);
}

// A failed installer start must leave tracking running, so the error is passed through and the
// quit action is skipped.
TEST(AccountHandoff, QuitsTrackingOnlyOnceTheInstallerBegan) {
  bool quit = false;
  auto failing = update_handoff(
      [] { return std::expected<void, std::string>(std::unexpect, "Could not install."); },
      [&quit] { quit = true; });
  EXPECT_EQ(failing().error(), "Could not install.");
  EXPECT_FALSE(quit);
}

TEST(AccountIo, ADisabledPortAnswersAtOnce) {
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  // A disabled port is built without a client or a store opener. Requests and writes report an
  // error, while read, clear and readiness succeed with nothing to show, so callers need no
  // special case for them.
  NativeIo io(false, 0);
  EXPECT_EQ(runtime.block_on(io.request(transport::Route::GetSession{}, std::nullopt, std::nullopt))
                .error(),
            "Network access is disabled for this native host.");
  EXPECT_EQ(runtime.block_on(io.write(saved_session())).error(),
            "Credential storage is disabled for this native host.");
  EXPECT_EQ(runtime.block_on(io.read()).value(), std::nullopt);
  EXPECT_TRUE(runtime.block_on(io.clear()).has_value());
  EXPECT_EQ(runtime.block_on(io.readiness()).value(), std::nullopt);
}

// An exception thrown while the store is opened is turned into an ordinary error value. Otherwise
// it would escape through block_on instead of reaching the caller as a result.
TEST(AccountIo, AVaultTaskThatThrowsFails) {
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  vault::StoreOpener throwing =
      []() -> std::expected<std::unique_ptr<desktop::CredentialStore>, desktop::CredentialError> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(runtime.block_on(vault::read(throwing, 0)).error(), "The OS vault task failed.");
  EXPECT_EQ(runtime.block_on(vault::clear(throwing, 0)).error(), "The OS vault task failed.");
}

TEST(AccountBrowser, DesktopSessionKeepsOneActivePage) {
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  std::vector<std::string> opened;
  bool fail = false;
  browser::DesktopBrowserSession session(
      [&](std::string_view url) -> std::expected<void, std::string> {
        if (fail) return std::unexpected(std::string("xdg-open failed"));
        opened.emplace_back(url);
        return {};
      });
  bool current = true;
  std::vector<browser::BrowserResult> results;
  // Completions are collected through a reference to results, so the test can check how many were
  // delivered. The shared current flag stands for the account's answer to whether the attempt
  // still matters.
  auto request = [&](std::uint64_t attempt) {
    browser::BrowserRequest r;
    r.url = "https://example.org/" + std::to_string(attempt);
    r.attempt = attempt;
    r.is_current = [&current] { return current; };
    r.complete = [&results](browser::BrowserResult result) { results.push_back(result); };
    return r;
  };
  EXPECT_TRUE(runtime.block_on(session.open(request(3))).has_value());
  EXPECT_EQ(session.active_attempt(), 3u);
  // Cancelling attempt 2 leaves attempt 3 alone, so a late cancel for an older attempt cannot
  // close a newer page.
  session.cancel(2);
  EXPECT_EQ(session.active_attempt(), 3u);
  // The first completion takes the active attempt and delivers its result. The second finds none
  // active, returns false and delivers nothing.
  EXPECT_TRUE(session.complete_active(browser::BrowserResult::canceled()));
  EXPECT_FALSE(session.complete_active(browser::BrowserResult::failed()));
  EXPECT_EQ(results, std::vector<browser::BrowserResult>{browser::BrowserResult::canceled()});

  EXPECT_TRUE(runtime.block_on(session.open(request(4))).has_value());
  session.cancel(4);
  EXPECT_FALSE(session.active_attempt().has_value());

  fail = true;
  EXPECT_EQ(runtime.block_on(session.open(request(5))).error(),
            "Could not open the system browser. Cancel and retry.");
  fail = false;
  current = false;
  // Two pages so far, for attempts 3 and 4: attempt 5 failed before its URL was recorded.
  const std::size_t pages = opened.size();
  EXPECT_EQ(runtime.block_on(session.open(request(6))).error(), "Sign-in request canceled.");
  EXPECT_FALSE(session.active_attempt().has_value());
  EXPECT_EQ(opened.size(), pages);  // a cancelled attempt opens no page
}

}  // namespace
}  // namespace corvane::auth
