#include "tests/support/services_fixture.hpp"

#include <sqlite3.h>

#include "native-core/auth/io.hpp"
#include "native-core/auth/vault.hpp"
#include "native-core/backend/http.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/services/inner.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/desktop/credential_store.hpp"
#include "platform/desktop/process_table.hpp"
#include "platform/runtime/common_clock.hpp"
#include "tests/support/fake_browser.hpp"

namespace corvane::test {
namespace {

namespace rt = corvane::runtime;

// Parameters are taken by value so that the coroutine's frame keeps the script and handles alive
// while it is suspended. The kind is logged before the account is checked, so a pass that fails
// for want of a scope still counts in `kinds`.
rt::Task<classification::ScanResult> scripted_pass(std::shared_ptr<ScriptedRecognition> script,
                                                   classification::ClassificationHandle handle,
                                                   auth::AuthHandle account, std::uint8_t kind) {
  classification::Discovery discovery;
  {
    // The lock covers only the log entry and the copy: publishing works on the copy, with the
    // mutex free.
    std::lock_guard lock(script->mutex);
    script->kinds.push_back(kind);
    discovery = script->discovery;
  }
  auto scope = account.classification_scope();
  if (!scope) co_return std::unexpected(scope.error());
  auto published = handle.publish(discovery, *scope);
  if (!published) co_return std::unexpected(published.error());
  co_return std::pair(std::move(discovery), *scope);
}

rt::Task<std::expected<void, std::string>> gated_correction(
    std::shared_ptr<ScriptedRecognition> script) {
  // Waits before locking, so the mutex is never held across the suspension and a test can set
  // correction_error right up to its notification.
  co_await script->correction_go->notified();
  std::lock_guard lock(script->mutex);
  if (script->correction_error) co_return std::unexpected(*script->correction_error);
  co_return std::expected<void, std::string>();
}

rt::Task<void> no_refresh(classification::ClassificationHandle) {
  co_return;
}

rt::Task<void> no_catalog(std::filesystem::path, bool) {
  co_return;
}

}  // namespace

std::optional<std::uint32_t> ScriptedWorkspace::foreground_pid() {
  std::lock_guard lock(mutex_);
  return pid_;
}

void ScriptedWorkspace::set(std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
}

ServicesFixture::ServicesFixture(const std::string& config) {
  server_.on("GET", "/app/config", Reply::json(config));
  client_ = *http::Client::build(http::api_settings(server_.origin(), server_.ca_file()));
}

ServicesFixture::~ServicesFixture() = default;

services::Wiring ServicesFixture::wiring() {
  services::Wiring w;
  auto keys = keys_;
  // Reads client_ through `this` when the hub calls it, so the fixture must still exist then.
  w.auth = [this, keys](rt::Runtime& r) {
    auth::vault::StoreOpener opener = [keys]()
        -> std::expected<std::unique_ptr<desktop::CredentialStore>, desktop::CredentialError> {
      return desktop::share(keys);
    };
    auto io = std::make_shared<auth::NativeIo>(true, 0, client_, opener);
    return auth::AuthHandle::with_io(r, io, std::make_shared<auth::browser::FakeBrowserSession>(),
                                     auth::AuthOptions{});
  };
  w.clock = rt::common_clock(runtime_);
  auto sources = std::make_shared<application_metadata::Sources>();
  // Opens the process table on each call rather than once in wiring().
  sources->process_table =
      []() -> std::expected<std::shared_ptr<desktop::ProcessTable>, std::string> {
    auto table = desktop::ProcTable::open();
    if (!table) return std::unexpected(table.error());
    return *table;
  };
  sources->workspace = workspace_;
  w.sources = sources;
  w.home = dir_ / "home";
  w.api = client_;
  auto script = recognition_;
  w.scan = [script](classification::ClassificationHandle h, auth::AuthHandle a, std::uint8_t kind) {
    return scripted_pass(script, h, a, kind);
  };
  w.refresh_libraries = no_refresh;
  // Takes whatever arguments the hub passes and ignores them: the outcome depends on the script
  // alone.
  w.correct = [script](auto...) { return gated_correction(script); };
  w.catalog = no_catalog;
  w.foreground = [] {
    return std::expected<std::unique_ptr<desktop::ForegroundListener>, std::string>(
        std::unexpected(std::string("No X display.")));
  };
  // Derives the title from the process name alone: a process named "sleep" gets "Title of sleep",
  // whatever its classification.
  w.title = [](const classification::ClassificationHandle&,
               const session_core::ProcessIdentity& p) -> std::optional<services::Title> {
    return services::Title{"Title of " + p.name, session_core::TitleSource::Catalog};
  };
  w.telemetry = false;
  return w;
}

void ServicesFixture::recognise(services::NativeServices& hub,
                                const std::vector<const ChildProcess*>& games) {
  auto table = *desktop::ProcTable::open();
  classification::Discovery d;
  for (const auto* child : games) {
    // The identity below is looked up by pid, so the child must have started first.
    child->wait_until_started();
    classification::AppClassification app;
    app.process = application_metadata::process_identity(*table->process(child->pid()));
    app.reason = "local cache";
    app.category = classification::Category::Game;
    d.apps.push_back(app);
  }
  {
    // Replaces the whole list, so a child left out of `games` is no longer listed. This comes
    // before the publish so that a later pass repeats the new list instead of bringing back the
    // old one.
    std::lock_guard lock(recognition_->mutex);
    recognition_->discovery = d;
  }
  auto scope = hub.inner()->auth.classification_scope();
  ASSERT_TRUE(hub.inner()->classification.publish(d, *scope));
}

std::int64_t ServicesFixture::query(const std::string& sql) {
  auto db = sqlite::Connection::open(dir_.path() / "local.sqlite", SQLITE_OPEN_READONLY);
  auto value = local_store::query_int(*db, sql);
  EXPECT_TRUE(value) << sql;
  // A failed query marks the test as failed but lets it go on, with -1 as the result.
  return value.value_or(-1);
}

}  // namespace corvane::test
