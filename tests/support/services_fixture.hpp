// Tests of a real services hub: a temporary data directory, the loopback backend, a fake
// credential store and this machine's process table, on a runtime with manual virtual time.
// Recognition passes are scripted (each publishes the script's discovery and logs its kind), and
// a correction waits for the test's go. Children stand in for games.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/native_services.hpp"
#include "platform/desktop/foreground.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::http {
class Client;
}

namespace corvane::test {

// The foreground application, scripted: the X display is not what these tests are about.
class ScriptedWorkspace final : public desktop::Workspace {
 public:
  std::optional<std::uint32_t> foreground_pid() override;
  std::vector<std::uint32_t> regular_application_pids() override { return {}; }
  void set(std::optional<std::uint32_t> pid);

 private:
  std::mutex mutex_;
  std::optional<std::uint32_t> pid_;
};

// What recognition publishes, the kinds of the passes so far, and the go of the correction in
// progress (which fails with `correction_error` when set).
struct ScriptedRecognition {
  std::mutex mutex;
  classification::Discovery discovery;
  std::vector<int> kinds;
  std::shared_ptr<runtime::Notify> correction_go = std::make_shared<runtime::Notify>();
  std::optional<std::string> correction_error;
};

class ServicesFixture : public ::testing::Test {
 protected:
  // The backend answers "/app/config" with `config`.
  explicit ServicesFixture(const std::string& config);
  ~ServicesFixture() override;

  services::Wiring wiring();
  // Recognition now lists these children as games: the hub is told at once.
  void recognise(services::NativeServices& hub, const std::vector<const ChildProcess*>& games);
  // One integer from local.sqlite.
  std::int64_t query(const std::string& sql);

  runtime::Runtime runtime_{runtime::Runtime::virtual_time(runtime::AutoAdvance::no)};
  LoopbackServer server_;
  TempDir dir_;
  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<desktop::FakeCredentialStore> keys_ =
      std::make_shared<desktop::FakeCredentialStore>();
  std::shared_ptr<ScriptedWorkspace> workspace_ = std::make_shared<ScriptedWorkspace>();
  std::shared_ptr<ScriptedRecognition> recognition_ = std::make_shared<ScriptedRecognition>();
};

}  // namespace corvane::test
