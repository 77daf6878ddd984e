/*
 * Exercises whole passes and corrections against real child processes, with a loopback server as
 * the backend and a workspace whose foreground the test sets. Each test calls `start` first, since
 * `scan` needs the account service, then registers the replies it expects, launches an application
 * and checks both the discovery and the requests received. Creating a second handle on the same
 * database stands for a restart: nothing held in memory carries over, so what it knows must have
 * been saved.
 */
#include "native-core/recognition/pass/classification.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "native-core/auth/browser_sign_in.hpp"
#include "native-core/auth/io.hpp"
#include "native-core/auth/service.hpp"
#include "native-core/auth/vault.hpp"
#include "native-core/backend/http.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/metadata/desktop_entries.hpp"
#include "native-core/recognition/decisions/saved_decisions.hpp"
#include "native-core/recognition/metadata/signer.hpp"
#include "platform/desktop/credential_store.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/backend_replies.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::classification {
namespace {

namespace rt = corvane::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

// Seconds. The manual clock is built with this value times 1000 and is not moved by these tests.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kConfig = test::backend_config();

// The expiry of 1700003600 is kNow + 3600, so the decision is still valid in a later pass of the
// same test. The identity must be that of the application asked about.
std::string game_reply(const std::string& identity) {
  return R"({"version":1,"identity":")" + identity +
         R"(","category":"game","confidence":0.9,"expiresAt":1700003600,"source":"inference",)"
         R"("inputTokens":12})";
}

// A signed-in or signed-out account on a loopback backend, fixture applications started as
// real child processes, and a workspace whose foreground application the test sets.
class Pass : public ::testing::Test {
 protected:
  // Mixes real and fake sources: processes come from the system's table, while the workspace and
  // signatures are fakes and desktop entries are looked for in the temporary directory.
  Pass() {
    client_ = *http::Client::build(http::api_settings(server_.origin(), server_.ca_file()));
    server_.on("GET", "/app/config", Reply::json(kConfig));
    server_.on("GET", "/api/auth/get-session", Reply::json(test::kSessionReply));
    auto sources = std::make_shared<application_metadata::Sources>();
    sources->process_table = desktop::system_process_table;
    sources->workspace = workspace_;
    sources->signer = std::make_shared<application_metadata::SignerCache>(signatures_);
    sources->desktop_entries = std::make_shared<application_metadata::DesktopEntries>(
        std::vector<fs::path>{dir_ / "applications"}, "");
    sources->own_pid = desktop::own_pid();
    sources_ = sources;
  }
  ~Pass() override {
    // The account service is shut down and released before the runtime it works on, and the client
    // goes last.
    if (auth_) auth_->shutdown();
    auth_.reset();
    runtime_.shutdown(5s);
    client_.reset();
  }

  // The session is put in the store before the service is created, so that the service can find it
  // as it starts.
  auth::AuthHandle& start(bool signed_in) {
    if (signed_in) {
      auth::SavedSession saved{auth::cookies::SessionCookie{"cookie", 4'000'000'000},
                               auth::AccountUser{"u-1", "Ana", "ana@example.org", "p-1"},
                               "2999-01-01T00:00:00Z"};
      store_->put("rid.eradovaruriror.ozodizu.auth", "production-betterauth-session",
                  {auth::vault::to_json(saved), "x"});
    }
    auto store = store_;
    // The callback owns a pointer to the store and can hand out access to the same one each time
    // it is called.
    auto io = std::make_shared<auth::NativeIo>(true, 0, client_, [store]() {
      return std::expected<std::unique_ptr<desktop::CredentialStore>, desktop::CredentialError>(
          desktop::share(store));
    });
    auth_ = auth::AuthHandle::with_io(
        runtime_, io, std::make_shared<auth::browser::FakeBrowserSession>(), auth::AuthOptions{});
    const auth::AccountStatus want =
        signed_in ? auth::AccountStatus::Authenticated : auth::AccountStatus::SignedOut;
    // The status is reached in the background, so it is polled: up to 2000 waits of at least 1 ms,
    // thus two seconds or a little more.
    for (int i = 0; i < 2000; ++i) {
      auto snapshot = auth_->snapshot();
      if (snapshot && snapshot->status == want) break;
      std::this_thread::sleep_for(1ms);
    }
    return *auth_;
  }

  // Each call builds a new handle with empty memory on the same database and home, which tests use
  // to imitate a restart.
  ClassificationHandle handle() {
    ClassificationHandle::Options options;
    options.sources = sources_;
    options.clock = clock_;
    options.home = dir_ / "home";
    return ClassificationHandle::create(dir_ / "recognition.sqlite", options);
  }

  ScanResult scan(const ClassificationHandle& h, std::uint8_t kind) {
    return runtime_.block_on(scan_kind(h, auth_->clone(), kind));
  }

  // Reads the metadata through the same sources as the pass, so the expected identity is computed,
  // not written into the test.
  std::string identity_of(const fs::path& exe) {
    return application_metadata::metadata(*sources_, exe)->identity();
  }

  // Starts `exe` as the frontmost application.
  std::unique_ptr<test::ChildProcess> launch_in_front(const fs::path& exe) {
    auto child = std::make_unique<test::ChildProcess>(std::vector<std::string>{exe.string(), "30"});
    // The process must be running before it is made the foreground, or a pass could fail to
    // observe it.
    child->wait_until_started();
    auto pid = static_cast<std::uint32_t>(child->pid());
    workspace_->set(pid, {pid});
    return child;
  }

  fs::path nebula() {
    return test::make_bundle(dir_ / "apps", "Nebula", "org.example.Nebula",
                             "public.app-category.games");
  }

  // Returns a pointer into `d`, or null when the process is not listed; the discovery has to
  // outlive the pointer.
  const AppClassification* app_of(const Discovery& d, pid_t pid) {
    for (const auto& a : d.apps) {
      if (a.process.pid == static_cast<std::uint32_t>(pid)) return &a;
    }
    return nullptr;
  }

  // Declared first and so destroyed last, which keeps the database and the fixture applications on
  // disk while the other members go away.
  test::TempDir dir_;
  rt::Runtime runtime_;
  test::LoopbackServer server_;
  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<desktop::FakeCredentialStore> store_ =
      std::make_shared<desktop::FakeCredentialStore>();
  // Empty until `start` has run; `scan` dereferences it.
  std::optional<auth::AuthHandle> auth_;
  std::shared_ptr<test::FakeWorkspace> workspace_ = std::make_shared<test::FakeWorkspace>();
  std::shared_ptr<test::CountingSignatureReader> signatures_ =
      std::make_shared<test::CountingSignatureReader>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(kNow * 1000);
  std::shared_ptr<const application_metadata::Sources> sources_;
};

// The first pass must ask the backend exactly once. The second uses a new handle, so its answer
// can come only from the database.
TEST_F(Pass, AnUnknownApplicationIsAskedOnceThenAnsweredFromTheSavedDecision) {
  start(true);
  auto exe = nebula();
  auto running = launch_in_front(exe);
  test::ChildProcess& child = *running;
  std::string identity = identity_of(exe);
  server_.on("POST", "/desktop/classification/evidence", Reply::json("{}", 503));
  server_.on("POST", "/desktop/classification", Reply::json(game_reply(identity)));

  auto h = handle();
  // Subscribed before the scan, so the publishes of that pass show up as a change.
  auto changes = h.changes();
  auto first = scan(h, kForegroundPass);
  ASSERT_TRUE(first) << first.error();
  const AppClassification* app = app_of(first->first, child.pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->category, Category::Game);
  EXPECT_EQ(app->reason, "inference");
  EXPECT_EQ(app->identity, identity);
  EXPECT_TRUE(changes.has_changed());
  ASSERT_EQ(server_.received("/desktop/classification").size(), 1u);
  EXPECT_NE(server_.received("/desktop/classification")
                .at(0)
                .body.find(R"("bundleId":"org.example.Nebula")"),
            std::string::npos);
  // What the pass returns and what it published last must be the same discovery.
  EXPECT_EQ(h.latest(*auth_).value(), first->first);

  // Opens the database directly, which proves that the decision was written and not merely kept by
  // the handle.
  auto stored = load_saved_inner(dir_ / "recognition.sqlite");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->decisions.at(identity).source, "inference");

  auto second = scan(handle(), kFullPass);
  ASSERT_TRUE(second);
  ASSERT_TRUE(app_of(second->first, child.pid()));
  // The reason changes from the reply's own source to the cache, and the request count below stays
  // at one.
  EXPECT_EQ(app_of(second->first, child.pid())->reason, "local cache");
  EXPECT_EQ(server_.received("/desktop/classification").size(), 1u);
}

// The handle is made while the companion starts; its database waits for the first pass.
TEST_F(Pass, TheSavedDecisionsAreReadByTheFirstPassNotByTheHandlesCreation) {
  start(false);
  auto h = handle();
  EXPECT_FALSE(fs::exists(dir_ / "recognition.sqlite"));
  // Signed out and with no application launched, a pass still loads and saves, which is enough to
  // create the file.
  ASSERT_TRUE(scan(h, kFullPass));
  EXPECT_TRUE(fs::exists(dir_ / "recognition.sqlite"));
}

TEST_F(Pass, SignedOutSendsNothingAndAsksToSignIn) {
  start(false);
  auto exe = nebula();
  auto running = launch_in_front(exe);
  test::ChildProcess& child = *running;
  auto h = handle();
  auto result = scan(h, kFullPass);
  ASSERT_TRUE(result);
  // The notice tells the user why the application stays open; it is listed as pending, not left
  // out.
  EXPECT_EQ(result->first.notice,
            "Sign in to classify uncached apps. Local game recognition continues.");
  ASSERT_TRUE(app_of(result->first, child.pid()));
  EXPECT_EQ(app_of(result->first, child.pid())->reason, "pending");
  EXPECT_TRUE(server_.received("/desktop/classification").empty());
  EXPECT_TRUE(server_.received("/desktop/classification/evidence").empty());
}

// Both passes use one handle, because the observations under test live in its cache.
TEST_F(Pass, AForegroundPassWithoutAForegroundApplicationKeepsWhatWasObserved) {
  start(true);
  auto running = launch_in_front(nebula());
  // Both routes answer 503, so the application stays undecided and a further request would still
  // be conceivable.
  server_.on("POST", "/desktop/classification/evidence", Reply::json("{}", 503));
  server_.on("POST", "/desktop/classification", Reply::json("{}", 503));
  auto h = handle();
  auto full = scan(h, kFullPass);
  ASSERT_TRUE(full);
  ASSERT_TRUE(app_of(full->first, running->pid()));
  // The count is noted, not fixed in advance; what matters is that the next pass adds nothing to
  // it.
  auto sent = server_.received("/desktop/classification").size();
  // With nothing in front the foreground pass gathers no candidate, yet the application seen
  // earlier must stay in the list.
  workspace_->set(std::nullopt, {});
  auto foreground = scan(h, kForegroundPass);
  ASSERT_TRUE(foreground);
  EXPECT_TRUE(app_of(foreground->first, running->pid()));
  EXPECT_EQ(server_.received("/desktop/classification").size(), sent);
}

TEST_F(Pass, AGameStartedThroughItsDesktopEntryIsAskedWithItsLinuxMetadata) {
  start(true);
  const fs::path exe = dir_ / "bin" / "stargame";
  // The entry lies in the directory the fixture gave to the desktop entry source, which is how the
  // executable gets its product name and identifier.
  test::make_desktop_entry(dir_ / "applications", "org.example.StarGame", "Star Game", exe, true);
  auto running = launch_in_front(exe);
  const std::string identity = identity_of(exe);
  server_.on("POST", "/desktop/classification/evidence", Reply::json("{}", 503));
  server_.on("POST", "/desktop/classification", Reply::json(game_reply(identity)));

  auto result = scan(handle(), kFullPass);
  ASSERT_TRUE(result) << result.error();
  const AppClassification* app = app_of(result->first, running->pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->category, Category::Game);
  EXPECT_EQ(app->identity, identity);
  const auto sent = server_.received("/desktop/classification");
  ASSERT_EQ(sent.size(), 1u);
  // Looks for each member separately, so the test does not depend on their order in the body, and
  // a failure names the missing one.
  for (const char* member :
       {R"("platform":"linux")", R"("product":"Star Game")", R"("bundleId":"org.example.StarGame")",
        R"("executable":"stargame")"}) {
    EXPECT_NE(sent.at(0).body.find(member), std::string::npos) << member;
  }
}

TEST_F(Pass, ANativeSteamGameIsAGameWithoutAskingTheBackend) {
  start(true);
  // Installed under the same home that `handle` passes in its options, so the launcher libraries
  // find it during the full pass.
  auto exe = test::make_steam_game(dir_ / "home", 4242, "Star Quarry", "StarQuarry", "starquarry");
  auto running = launch_in_front(exe);
  test::ChildProcess& child = *running;
  auto result = scan(handle(), kFullPass);
  ASSERT_TRUE(result) << result.error();
  const AppClassification* app = app_of(result->first, child.pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->category, Category::Game);
  // Reason and evidence are the same text because the launcher evidence alone decided the
  // category.
  EXPECT_EQ(app->reason, "Steam launch executable");
  EXPECT_EQ(app->evidence, "Steam launch executable");
  EXPECT_TRUE(app->launch_evidence);
  // Being signed in, the pass would be free to ask; both routes stay unused because the evidence
  // already settles the answer.
  EXPECT_TRUE(server_.received("/desktop/classification").empty());
  EXPECT_TRUE(server_.received("/desktop/classification/evidence").empty());
}

TEST_F(Pass, ACorrectionChangesTheListedCategoryAndSurvivesReopening) {
  start(true);
  auto exe = nebula();
  auto running = launch_in_front(exe);
  test::ChildProcess& child = *running;
  server_.on("POST", "/desktop/classification/evidence", Reply::json("{}", 503));
  server_.on("POST", "/desktop/classification", Reply::json(game_reply(identity_of(exe))));
  auto h = handle();
  // This pass produces the listing and the observation that the correction below updates.
  auto first = scan(h, kForegroundPass);
  ASSERT_TRUE(first);
  session_core::ProcessIdentity process = app_of(first->first, child.pid())->process;

  // An empty guard inside a successful result still means that changes are allowed.
  HoldLifecycle open = [] { return std::expected<LifecycleGuard, std::string>(LifecycleGuard()); };
  auto corrected =
      runtime_.block_on(correct_game(h, auth_->clone(), process, Category::Other, open));
  ASSERT_TRUE(corrected) << corrected.error();
  // No pass has run since the correction, so the new category must come from the update of the
  // published list.
  auto listed = h.latest(*auth_).value();
  ASSERT_TRUE(app_of(listed, child.pid()));
  EXPECT_EQ(app_of(listed, child.pid())->category, Category::Other);
  EXPECT_EQ(app_of(listed, child.pid())->reason, "your exclusion");

  // A new handle starts without the earlier list, so the exclusion has to be read from the
  // database.
  auto reopened = scan(handle(), kFullPass);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(app_of(reopened->first, child.pid())->reason, "your exclusion");

  HoldLifecycle closing = [] {
    return std::expected<LifecycleGuard, std::string>(
        std::unexpected(std::string("The companion is shutting down.")));
  };
  // An undo passes the checks on the category and the process, so it gets as far as the lifecycle
  // callback, whose sentence must reach the caller unchanged.
  EXPECT_EQ(
      runtime_.block_on(correct_game(h, auth_->clone(), process, std::nullopt, closing)).error(),
      "The companion is shutting down.");
  session_core::ProcessIdentity gone = process;
  // The same pid with another start time is a different process, as after a pid has been reused,
  // so the correction must be refused.
  gone.start_time += 1;
  EXPECT_EQ(runtime_.block_on(correct_game(h, auth_->clone(), gone, Category::Game, open)).error(),
            "This process changed or is unavailable. Refresh and retry.");
}

}  // namespace
}  // namespace corvane::classification
