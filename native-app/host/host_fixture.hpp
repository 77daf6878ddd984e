// Tests of the host: a real services hub over a temporary data directory, the loopback backend
// and this machine's process table, on a runtime with manual virtual time; recognition passes and
// corrections are scripted (a correction waits for the test's go, which holds the worker).
// Test sources include tests/support's child_process.hpp, loopback_server.hpp and temp_dir.hpp
// before this header.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native-app/host/preview_host.hpp"
#include "native-core/auth/io.hpp"
#include "native-core/auth/vault.hpp"
#include "native-core/backend/http.hpp"
#include "native-core/recognition/application_metadata.hpp"
#include "native-core/services/inner.hpp"
#include "native-core/services/native_services.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/desktop/credential_store.hpp"
#include "platform/desktop/process_table.hpp"
#include "platform/runtime/common_clock.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_central.hpp"
#include "tests/support/fake_credential_store.hpp"

namespace corvane::host::testing {

namespace rt = corvane::runtime;
using namespace std::chrono_literals;
using test::Reply;

inline const std::string kConfig =
    R"({"minVersion":"1.0.0","emailOtpEnabled":true,"riotOauthSignInEnabled":true,)"
    R"("ddragonVersion":"14.1.0","playSessions":{"version":1},)"
    R"("desktopAuth":{"version":1,"google":true,"riot":true,"apple":false,"emailOtp":true}})";

class NoForeground final : public desktop::Workspace {
 public:
  std::optional<std::uint32_t> foreground_pid() override { return std::nullopt; }
  std::vector<std::uint32_t> regular_application_pids() override { return {}; }
};

// What recognition publishes, and the go of the correction in progress.
struct Script {
  std::mutex mutex;
  classification::Discovery discovery;
  std::shared_ptr<rt::Notify> correction_go = std::make_shared<rt::Notify>();
  std::optional<std::string> correction_error;
};

inline rt::Task<classification::ScanResult> scripted_pass(std::shared_ptr<Script> script,
                                                          classification::ClassificationHandle h,
                                                          auth::AuthHandle account, std::uint8_t) {
  classification::Discovery discovery;
  {
    std::lock_guard lock(script->mutex);
    discovery = script->discovery;
  }
  auto scope = account.classification_scope();
  if (!scope) co_return std::unexpected(scope.error());
  auto published = h.publish(discovery, *scope);
  if (!published) co_return std::unexpected(published.error());
  co_return std::pair(std::move(discovery), *scope);
}

inline rt::Task<std::expected<void, std::string>> gated_correction(std::shared_ptr<Script> script) {
  co_await script->correction_go->notified();
  std::lock_guard lock(script->mutex);
  if (script->correction_error) co_return std::unexpected(*script->correction_error);
  co_return std::expected<void, std::string>();
}

inline rt::Task<void> no_refresh(classification::ClassificationHandle) {
  co_return;
}
inline rt::Task<void> no_catalog(std::filesystem::path, bool) {
  co_return;
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    server_.on("GET", "/app/config", Reply::json(kConfig));
    client_ = *http::Client::build(http::api_settings(server_.origin(), server_.ca_file()));
  }
  ~HostTest() override {
    if (host_) host_->shutdown();
    runtime_.settle();
    host_.reset();
    changed_.reset();
    if (hub_) hub_->shutdown();
    runtime_.shutdown(5s);
    hub_.reset();
  }

  services::Wiring wiring() {
    services::Wiring w;
    auto keys = keys_;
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
    sources->process_table =
        []() -> std::expected<std::shared_ptr<desktop::ProcessTable>, std::string> {
      auto table = desktop::ProcTable::open();
      if (!table) return std::unexpected(table.error());
      return *table;
    };
    sources->workspace = std::make_shared<NoForeground>();
    w.sources = sources;
    w.home = dir_ / "home";
    w.api = client_;
    auto script = script_;
    w.scan = [script](classification::ClassificationHandle h, auth::AuthHandle a,
                      std::uint8_t kind) { return scripted_pass(script, h, a, kind); };
    w.refresh_libraries = no_refresh;
    w.correct = [script](auto...) { return gated_correction(script); };
    w.catalog = no_catalog;
    w.foreground = [] {
      return std::expected<std::unique_ptr<desktop::ForegroundListener>, std::string>(
          std::unexpected(std::string("No X display.")));
    };
    w.title = [](const session_core::ProcessIdentity& p) -> std::optional<services::Title> {
      return services::Title{"Title of " + p.name, session_core::TitleSource::Catalog};
    };
    w.telemetry = false;
    return w;
  }

  // The hub, then the host on it; everything settled.
  void start() {
    start_services();
    start_host(nullptr);
  }
  void start_services() {
    const services::ServicesOptions options{true, true, false, 0};
    auto hub = services::NativeServices::start(dir_.path(), runtime_, options, wiring());
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
    runtime_.settle();
  }
  void start_host(std::shared_ptr<startup::Controller> startup) {
    auto [host, changed] = PreviewHost::create(*hub_, runtime_, true, std::move(startup), options_);
    host_ = std::move(host);
    changed_.emplace(std::move(changed));
    settle();
  }

  // Lets every task run, moving virtual time past the account restore's polls.
  void settle() {
    runtime_.settle();
    runtime_.advance(1s);
    runtime_.settle();
  }

  model::AppModel model() { return host_->snapshot(); }
  void dispatch(model::HostAction action) {
    host_->dispatch(std::move(action));
    settle();
  }

  // Recognition now lists these children as games.
  void recognise(const std::vector<const test::ChildProcess*>& games) {
    auto table = *desktop::ProcTable::open();
    classification::Discovery d;
    for (const auto* child : games) {
      child->wait_until_started();
      classification::AppClassification app;
      app.process = application_metadata::process_identity(*table->process(child->pid()));
      app.reason = "local cache";
      app.category = classification::Category::Game;
      d.apps.push_back(app);
    }
    {
      std::lock_guard lock(script_->mutex);
      script_->discovery = d;
    }
    auto scope = hub_->auth().classification_scope();
    ASSERT_TRUE(hub_->inner()->classification.publish(d, *scope));
    settle();
  }

  std::int64_t query(const std::string& sql) {
    auto db = sqlite::Connection::open(dir_.path() / "local.sqlite", SQLITE_OPEN_READONLY);
    auto value = local_store::query_int(*db, sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
  }

  rt::Runtime runtime_{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  test::LoopbackServer server_;
  test::TempDir dir_;
  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<desktop::FakeCredentialStore> keys_ =
      std::make_shared<desktop::FakeCredentialStore>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::optional<services::NativeServices> hub_;
  // A machine whose Bluetooth has no adapter.
  PreviewHost::Options options_{std::make_shared<ble::fake::Central>(), nullptr, nullptr};
  std::shared_ptr<PreviewHost> host_;
  std::optional<rt::Receiver<ModelChanged>> changed_;
};

}  // namespace corvane::host::testing
