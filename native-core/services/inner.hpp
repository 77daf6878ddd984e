// The record behind every NativeServices handle. Only the hub's own sources include this.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/auth/service.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/tracking.hpp"
#include "native-core/services/wiring.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/hold.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::services {

struct Inner {
  Inner(auth::AuthHandle auth, runtime::Runtime& runtime,
        classification::ClassificationHandle classification, SignalSender changes,
        SignalSender scan_request, Companion companion, ServicesOptions options)
      : auth(std::move(auth)),
        runtime(&runtime),
        classification(std::move(classification)),
        changes(std::move(changes)),
        scan_request(std::move(scan_request)),
        companion(std::move(companion)),
        options(options) {}

  auth::AuthHandle auth;
  runtime::Runtime* runtime;
  classification::ClassificationHandle classification;
  SignalSender changes;
  SignalSender scan_request;
  common::PoisonableMutex<Companion> companion;
  common::PoisonableMutex<> lifecycle;  // held by shutdown through the quit and the aborts
  common::PoisonableMutex<std::vector<runtime::TaskHandle>> tasks;
  ServicesOptions options;
  std::atomic<bool> shutting_down{false};
  // How the quit's write went, set by the shut-down that ran it; later ones wait for it.
  std::promise<QuitWrite> quit_written;
  std::shared_future<QuitWrite> quit_outcome = quit_written.get_future().share();
  std::atomic<std::uint64_t> ticks{0};  // supervision steps run so far

  std::shared_ptr<const http::Client> api;
  std::shared_ptr<const application_metadata::Sources> sources;
  Wiring::Scan scan;
  Wiring::Refresh refresh_libraries;
  Wiring::Correct correct;
  Wiring::Subscribe foreground;
  std::function<std::optional<std::uint32_t>()> foreground_pid;
  // Recognition's start waits for its release when set (Wiring::recognition_hold).
  std::optional<runtime::Hold> recognition_hold;
};

}  // namespace corvane::services
