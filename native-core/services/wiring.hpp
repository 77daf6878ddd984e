// What the services hub is started with: the start-up option bytes and the pieces that tie it to
// this machine (or, in tests, to a loopback backend and scripted recognition).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native-core/auth/service.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/tracking.hpp"
#include "platform/desktop/foreground.hpp"
#include "platform/runtime/hold.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::http {
class Client;
}
namespace corvane::application_metadata {
struct Sources;
}

namespace corvane::services {

// The start-up option bytes, byte 0 lowest: network use, sign-in callback receivable,
// telemetry, credential-store variant. The installed companion passes 1, 1, 1, 0.
struct ServicesOptions {
  bool network = false;
  bool browser_callback = false;
  bool telemetry = false;
  std::uint8_t vault_variant = 0;

  static ServicesOptions unpack(std::uint32_t packed);
  std::uint32_t pack() const;
};

// The pieces start-up is given. start_with_browser fills them with this machine's; tests hand
// in a loopback backend, scripted recognition passes, a clock on virtual time.
struct Wiring {
  using Scan = std::function<runtime::Task<classification::ScanResult>(
      classification::ClassificationHandle, auth::AuthHandle, std::uint8_t kind)>;
  using Refresh = std::function<runtime::Task<void>(classification::ClassificationHandle)>;
  using Correct = std::function<runtime::Task<std::expected<void, std::string>>(
      classification::ClassificationHandle, auth::AuthHandle, ProcessIdentity,
      std::optional<classification::Category>, classification::HoldLifecycle)>;
  using Catalog = std::function<runtime::Task<void>(std::filesystem::path, bool network)>;
  using Subscribe =
      std::function<std::expected<std::unique_ptr<desktop::ForegroundListener>, std::string>()>;

  std::function<auth::AuthHandle(runtime::Runtime&)> auth;
  // Wall and monotonic time; the runtime's clock when null.
  std::shared_ptr<const common::Clock> clock;
  std::shared_ptr<const application_metadata::Sources> sources;
  // Where recognition looks for launcher libraries; $HOME when empty.
  std::filesystem::path home;
  // The backend client sharing reads its configuration with; the shared one when null.
  std::shared_ptr<const http::Client> api;
  Scan scan;
  Refresh refresh_libraries;
  Correct correct;
  Catalog catalog;
  Subscribe foreground;
  // Display titles of running processes, given the hub's recognition; none when empty.
  std::function<std::optional<Title>(const classification::ClassificationHandle&,
                                     const ProcessIdentity&)>
      title;
  // Operation telemetry, when the options allow it.
  bool telemetry = true;
  // When set, recognition (the catalogue's load, the foreground subscription, the first pass)
  // waits for its release: the window's first frame does not need it.
  std::optional<runtime::Hold> recognition_hold;
  // How long the quit's write of the running session's end waits for a store another program
  // holds (see Companion::last_write_wait).
  std::chrono::milliseconds last_write_wait = local_store::kBusyWait;
};

}  // namespace corvane::services
