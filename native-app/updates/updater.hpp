#pragma once
// The updater: one shared state behind a cloneable handle, the signed feed check, the download
// into the staging directory, and the install drivers (drivers.hpp).
//
//   auto [updater, events] = updates::Handle::create(config, data_dir);   // never fails
//   runtime.spawn(check_task(updater));                             // see drivers.hpp
//   updater.status();  updater.policy();                            // UI thread: never blocks
//
// Every operation that starts work takes a new generation, which cancels the transfer of the
// previous one; results are published only while their generation is still current. The state
// lock is held for file work (trust file, sweeps, the install hand-off) but never across a
// network wait, and the UI thread reads a published copy instead of taking it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "native-app/updates/config.hpp"
#include "native-app/updates/manifest.hpp"
#include "native-app/updates/staging.hpp"
#include "native-app/updates/status.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::http {
class Client;
}

namespace corvane::updates {

struct State {
  std::optional<VerifiedManifest> available;
  std::optional<StagedUpdate> staged;
  Status status;
  UpdatePolicy policy = UpdatePolicy::Automatic;
};

struct Inner {
  Inner(Config config, std::filesystem::path data_dir, std::optional<ReleaseConfig> release,
        std::shared_ptr<const http::Client> client, UpdatePolicy policy, Status status,
        std::shared_ptr<const common::Clock> clock);

  // The configuration the updater was built from: its network limits, and this build's
  // settings the install and the start-up confirmation need.
  const Config config;
  std::filesystem::path data_dir;
  std::optional<ReleaseConfig> release;
  std::shared_ptr<const http::Client> client;
  std::shared_ptr<const common::Clock> clock;
  std::atomic<std::uint64_t> generation{0};
  runtime::WatchSender<std::uint64_t> cancel;
  runtime::WatchSender<UpdateEvent> events;
  common::PoisonableMutex<State> state;
  std::atomic<bool> installing{false};

  // Stops the transfer of the current generation when a newer one is taken.
  std::mutex stop_mutex;
  std::stop_source stop;

  // The copy the UI thread reads, refreshed with every event under its own short lock.
  mutable std::mutex published_mutex;
  Status published_status;
  UpdatePolicy published_policy = UpdatePolicy::Automatic;

  // Sends an event without touching State.status (the caller already set it).
  void send_status(const State& s, std::uint8_t announce);
  // Takes a new generation under the state lock: cancels running work.
  std::pair<std::uint64_t, std::stop_token> take_generation();
  std::uint64_t now_ms() const { return clock->wall_ms(); }
  // The published copies (see Handle::status and Handle::policy).
  Status published_status_now() const;
  UpdatePolicy published_policy_now() const;
};

class InstallAttempt;

class Handle {
 public:
  // Builds the updater from this build's configuration (config.hpp).
  static std::pair<Handle, runtime::WatchReceiver<UpdateEvent>> create(
      const Config& config, const std::filesystem::path& data_dir,
      std::shared_ptr<const common::Clock> clock = common::shared_system_clock());
  static std::pair<Handle, runtime::WatchReceiver<UpdateEvent>> from_state(
      const Config& config, const std::filesystem::path& data_dir,
      std::optional<ReleaseConfig> release, std::shared_ptr<const http::Client> client,
      UpdatePolicy policy, Status status, std::shared_ptr<const common::Clock> clock);

  // The published status and policy; never waits on the updater's lock.
  Status status() const;
  UpdatePolicy policy() const;
  bool has_release() const { return inner_->release.has_value(); }
  const Config& config() const { return inner_->config; }
  const std::filesystem::path& data_dir() const { return inner_->data_dir; }
  runtime::WatchReceiver<UpdateEvent> subscribe() const { return inner_->events.subscribe(); }

  void publish(Status status, std::uint8_t announce) const;
  void publish_if_current(std::uint64_t generation, Status status, std::uint8_t announce) const;

  // The feed check; false when a result was committed.
  runtime::Task<bool> check(bool announce) const;
  struct Begun {
    std::uint64_t generation;
    std::stop_token stop;
  };
  std::optional<Begun> begin_check(bool announce) const;
  bool commit_available(std::uint64_t generation, const VerifiedManifest& manifest, Status status,
                        std::uint8_t announce, std::optional<StagedUpdate> staged) const;

  // The download of the available release; false when it was staged.
  runtime::Task<bool> download(bool announce) const;
  struct BegunDownload {
    std::uint64_t generation;
    std::stop_token stop;
    VerifiedManifest manifest;
  };
  std::optional<BegunDownload> begin_download(bool announce) const;
  std::expected<void, std::string> publish_download_progress(std::uint64_t generation,
                                                             const std::string& version,
                                                             std::uint8_t percent) const;
  bool commit_staged(std::uint64_t generation, const StagedUpdate& staged) const;

  // Scheduling and installing (drivers.cpp).
  runtime::Task<void> run_scheduled() const;
  runtime::Task<void> user_action(bool not_idle, bool host_busy) const;
  runtime::Task<void> set_policy(UpdatePolicy policy) const;
  std::optional<InstallAttempt> begin_install(bool automatic) const;
  void defer_automatic_install() const;
  bool automatic_install_pending() const;

  Inner& inner() const { return *inner_; }
  // A reference that does not keep the updater alive (its event sender closes with it).
  std::weak_ptr<Inner> downgrade() const { return inner_; }

 private:
  explicit Handle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// One accepted install request; while it exists no other can begin.
class InstallAttempt {
 public:
  InstallAttempt(StagedUpdate staged, Handle handle, std::uint64_t generation, bool automatic)
      : staged_(std::move(staged)),
        handle_(std::move(handle)),
        generation_(generation),
        automatic_(automatic) {}
  InstallAttempt(InstallAttempt&& other) noexcept;
  InstallAttempt& operator=(InstallAttempt&&) = delete;
  ~InstallAttempt();

  void fail(std::string message) const;
  void defer() const;

  const StagedUpdate& staged() const { return staged_; }
  const Handle& handle() const { return handle_; }
  std::uint64_t generation() const { return generation_; }
  bool automatic() const { return automatic_; }

 private:
  StagedUpdate staged_;
  Handle handle_;
  std::uint64_t generation_;
  bool automatic_;
  bool owner_ = true;
};

}  // namespace corvane::updates
