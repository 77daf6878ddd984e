// NativeServices: the one object through which the companion reaches tracking. Starting it
// keeps the history lock (taken by its caller, or by start()), opens the local store, starts the
// account service, the process table and recognition, and spawns the tasks that supervise them;
// every copy is the same hub.
//
//   auto hub = services::NativeServices::start_with_browser(std::move(history), data_dir,
//                                                           runtime, 0x00010101, browser);
//   auto s = hub->snapshot();                 // expected<ServicesSnapshot, string>
//   auto feed = hub->subscribe_changes();     // co_await feed.changed()
//   hub->stop_session(s->active->upload_id.value());
//   hub->shutdown();                          // once: the running session ends "companion_closed"
//
// Every command takes the tracking mutex for its whole run and answers with the sentence the
// user sees when it is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/auth/service.hpp"
#include "native-core/recognition/metadata/app_presentation.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/services/tracking.hpp"
#include "native-core/services/wiring.hpp"
#include "platform/desktop/foreground.hpp"
#include "platform/runtime/hold.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::services {

inline constexpr char kProcessObservationPrefix[] = "Process observation unavailable: ";

// Installer hand-off of a prepared update: nothing, or why it could not begin.
using PreparedUpdate = std::function<std::expected<void, std::string>()>;

// The record behind every handle; only the hub's own sources see inside it.
struct Inner;

class NativeServices {
 public:
  // Starting: this machine's wiring (start_with_browser.cpp) or the given one (start.cpp).
  // The account's start-up restore waits for `restore_hold` when one is given (see
  // auth::AuthOptions), recognition for `recognition_hold` (see Wiring). The companion holds
  // the local history (`history`, data_dir's lock) before it starts the hub, which keeps it;
  // start() without one takes it, without waiting. The quit's write of the running session's end
  // waits `last_write_wait` for a store another program holds (Wiring::last_write_wait).
  static std::expected<NativeServices, std::string> start_with_browser(
      session_core::HistoryLock history, std::filesystem::path data_dir, runtime::Runtime& runtime,
      std::uint32_t options, std::shared_ptr<auth::browser::BrowserSession> browser,
      std::optional<runtime::Hold> restore_hold = std::nullopt,
      std::optional<runtime::Hold> recognition_hold = std::nullopt,
      std::chrono::milliseconds last_write_wait = local_store::kBusyWait);
  static std::expected<NativeServices, std::string> start(std::filesystem::path data_dir,
                                                          runtime::Runtime& runtime,
                                                          ServicesOptions options, Wiring wiring);
  static std::expected<NativeServices, std::string> start(session_core::HistoryLock history,
                                                          std::filesystem::path data_dir,
                                                          runtime::Runtime& runtime,
                                                          ServicesOptions options, Wiring wiring);

  // Ownership and shut-down.
  void own_task(runtime::TaskHandle task) const;
  std::expected<std::shared_ptr<local_store::LocalStore>, std::string> store() const;
  auth::SnapshotResult account() const;
  // The account service itself, for requests the hub does not wrap.
  const auth::AuthHandle& auth() const;
  ServicesOptions options() const;
  // The backend client of the hub's configuration (the shared one unless start-up was given one).
  std::shared_ptr<const http::Client> api() const;
  std::expected<classification::Discovery, std::string> discovery() const;
  // Ends the hub once (a later call waits for that end): how the running session's end was
  // saved, or why it was not.
  QuitWrite shutdown() const;
  // How many tasks it owns, and how many supervision steps ran (diagnostics).
  std::size_t task_count() const;
  std::uint64_t tick_count() const;

  // Snapshots and feeds.
  std::expected<ServicesSnapshot, std::string> snapshot() const;
  std::expected<ServicesSnapshot, std::string> tracking_snapshot() const;
  runtime::WatchReceiver<Signal> subscribe_changes() const;
  runtime::WatchReceiver<auth::Changed> subscribe_account_changes() const;

  // Tracking commands.
  std::expected<ServicesSnapshot, std::string> stop_session(std::string_view session_id) const;
  std::expected<ServicesSnapshot, std::string> resume_automatic_tracking() const;
  void prepare_for_sleep() const;
  void resume_from_sleep() const;
  std::expected<void, std::string> ensure_running() const;
  std::expected<void, std::string> ensure_network() const;
  bool update_idle() const;
  std::expected<void, std::string> handoff_update(PreparedUpdate update) const;

  // Account and sign-in.
  std::expected<std::uint64_t, std::string> account_epoch() const;
  void auth_callback(std::string url) const;
  std::expected<auth::AuthInterruption, std::string> interrupt_sign_in() const;
  std::expected<auth::AuthInterruption, std::string> interrupt_sign_out() const;
  runtime::Task<auth::SnapshotResult> send_email_otp(std::string email) const;
  runtime::Task<auth::SnapshotResult> verify_email_otp(std::string email, std::string code) const;
  runtime::Task<std::expected<void, std::string>> send_feedback(std::string user_id,
                                                                std::string message) const;

  // Recognition.
  std::expected<bool, std::string> apply_latest_discovery() const;
  runtime::Task<std::expected<void, std::string>> correct_game(
      ProcessIdentity process, std::optional<classification::Category> choice) const;
  // Display details of the named processes; "Application details unavailable." when the
  // lookup fails.
  runtime::Task<std::expected<std::vector<app_presentation::Presentation>, std::string>>
  app_presentations(std::vector<std::string> names) const;

  // Supervision steps run by the hub's own tasks.
  void tick() const;
  void prune_local_data() const;
  runtime::Task<std::expected<void, std::string>> share_sessions() const;
  bool shutting_down() const;

  explicit NativeServices(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// Waits for the next moment to tick: at once-per-interval while the supervision value is true,
// not at all while it is false. False once the supervision feed is closed.
runtime::Task<bool> next_tracking_tick(std::shared_ptr<runtime::Interval> interval,
                                       std::shared_ptr<runtime::WatchReceiver<bool>> supervision);
// The next change of the foreground listener's feed: the frontmost pid (none when no
// application is frontmost), or none at all once the listener is gone.
runtime::Task<std::optional<std::optional<std::uint32_t>>> foreground_changed(
    std::shared_ptr<desktop::ForegroundReceiver> feed);

}  // namespace corvane::services
