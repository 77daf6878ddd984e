// Companion: the tracking state behind the services' one mutex. It decides, without the user,
// which recognised game to time, notices when it ends, follows the focus, and saves the running
// session and every finished one to the local store. Every operation runs with the mutex held,
// never waits on anything asynchronous and reads time only from the injected clock.
//
//   Companion c = Companion::create(std::move(parts));
//   c.automatic.recognised = {game};   // normally apply_discovery
//   c.tick();                           // starts `game`, saves a checkpoint
//   c.stop_by_user();                   // ends it "user_stopped"; not restarted while it runs
//   ServicesSnapshot s = c.snapshot();
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/auth/account_state.hpp"
#include "native-core/services/automatic.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-core/storage/session_uploads.hpp"
#include "platform/common/clock.hpp"
#include "platform/runtime/watch.hpp"
#include "session-core/engine.hpp"
#include "session-core/history_lock.hpp"

namespace corvane::auth {
class AuthHandle;
}
namespace corvane::classification {
struct Discovery;
}

namespace corvane::services {

using session_core::ActiveSnapshot;
using session_core::Duration;
using session_core::EndReason;
using session_core::ProcessIdentity;
using session_core::SessionRecord;
using session_core::TitleSource;

inline constexpr char kStateUnavailable[] = "Native session state is unavailable.";
inline constexpr char kShuttingDown[] = "The companion is shutting down.";
inline constexpr char kAsleep[] = "Tracking will resume after the computer wakes.";
inline constexpr char kNetworkDisabled[] = "Network access is disabled for this native host.";

// A running session whose last observation is older than this was asleep in between.
inline constexpr Duration kMaxObservationGap = Duration::seconds(6);

// Data-less signal of the latest-value feeds.
struct Signal {
  friend bool operator==(const Signal&, const Signal&) = default;
};
using SignalSender = std::shared_ptr<runtime::WatchSender<Signal>>;
using SupervisionSender = std::shared_ptr<runtime::WatchSender<bool>>;

// A copy of the tracking state.
struct ServicesSnapshot {
  std::vector<SessionRecord> history;  // newest first; empty from tracking_snapshot
  std::optional<ActiveSnapshot> active;
  std::optional<std::string> notice;  // the store error, else the last save error
  std::optional<std::string> detail;
  Status status = Status::Identifying;
  bool history_available = false;
  bool automatic = false;

  friend bool operator==(const ServicesSnapshot&, const ServicesSnapshot&) = default;
};

struct Title {
  std::string text;
  TitleSource source = TitleSource::Metadata;
};

// What the tracking state reads of the machine.
struct Probes {
  std::shared_ptr<const common::Clock> clock;
  // The process with that pid read afresh, as recognition names it; none when it is gone.
  std::function<std::optional<ProcessIdentity>(std::uint32_t pid)> process;
  // The frontmost application's pid, if known.
  std::function<std::optional<std::uint32_t>()> foreground_pid;
  // A display title for a running process; none when there is no better name.
  std::function<std::optional<Title>(const ProcessIdentity&)> title;
};

// The signed-in account whose sessions are shared, and since when it was recorded.
struct SharingAccount {
  std::string user;
  std::uint64_t epoch = 0;
  std::uint64_t since_ms = 0;
};

// One batch of sessions to share and the request body that carries them.
struct UploadBatch {
  std::vector<session_uploads::UploadSession> sessions;
  std::string body;
};

// What a recognition result says about identifying games.
struct RecognitionStatus {
  Status status = Status::Identifying;
  std::optional<std::string> detail;
};
RecognitionStatus recognition_status(const classification::Discovery& discovery);

// What the quit's last write of the sessions could not save, and why.
struct UnsavedQuit {
  local_store::WriteFailure why;
  // The running session's end was among them: the next start records that session from its last
  // checkpoint, as interrupted.
  bool session_end = false;
  // Sessions that had finished before the quit and were still waiting for a write: they go with
  // the process.
  std::size_t finished = 0;
};

// The quit's last write of the sessions: done (or nothing to write), or what it could not save.
using QuitWrite = std::expected<void, UnsavedQuit>;

struct Companion {
  // What `create` needs; the rest starts at its initial value.
  struct Parts {
    Probes probes;
    std::shared_ptr<local_store::LocalStore> store;
    session_core::SessionEngine engine;
    std::optional<std::string> store_error;  // the history could not be loaded
    std::optional<std::string> load_error;   // the store probe failed
    SignalSender upload_trigger;
    SignalSender changes;
    SupervisionSender supervision;
    std::optional<session_core::HistoryLock> history_lock;
    std::chrono::milliseconds last_write_wait = local_store::kBusyWait;
  };
  static Companion create(Parts parts);

  session_core::SessionEngine engine;
  automatic::Automatic automatic;
  std::map<std::uint32_t, ProcessIdentity> processes;  // only the pids being watched
  std::optional<std::string> persist_error;
  std::optional<std::string> store_error;
  automatic::FocusFollow focus;
  std::optional<SharingAccount> account;
  std::optional<std::optional<SessionRecord>> last_checkpoint;  // outer none: never written
  common::MonoInstant base;
  std::shared_ptr<local_store::LocalStore> store;
  session_uploads::Uploads uploads;
  SignalSender upload_trigger;
  SignalSender changes;
  SupervisionSender supervision;
  std::optional<session_core::HistoryLock> history_lock;
  Probes probes;
  // How long the quit's write waits for a store another program holds: nothing retries it.
  std::chrono::milliseconds last_write_wait = local_store::kBusyWait;
  bool asleep = false;
  bool quitting = false;

  void tick();
  void auto_start();
  void name_active(const ProcessIdentity& identity);
  void persist();
  void refresh_history(std::uint64_t now_ms);
  // The identity of a watched live process; none when it is gone or unnamed.
  std::optional<ProcessIdentity> observed(std::uint32_t pid) const;
  void stop_by_user();
  std::expected<void, std::string> ensure_running() const;
  void prepare_for_sleep();
  bool resume_from_sleep();
  // Ends the running session "companion_closed" and saves it, once: why the store did not take
  // what there was to save (the records then stay queued, the checkpoint row as last written).
  QuitWrite quit();
  ServicesSnapshot snapshot() const;
  ServicesSnapshot tracking_snapshot() const;

  void apply_discovery(classification::Discovery discovery);
  void reconcile_scope(const auth::AuthHandle& auth);
  // Nothing to share, the next batch for the scope's account, or why it could not be read.
  std::expected<std::optional<UploadBatch>, std::string> session_upload_body(
      const auth::ClassificationScope& scope);

  void update_supervision();
  bool supervised() const;
  std::optional<ProcessIdentity> running() const { return engine.running(); }
  Duration since_base() const;
  std::uint64_t now_ms() const;
  void signal_change();
  void signal_upload();

 private:
  // persist's write, waiting up to `wait` for a store held elsewhere.
  std::expected<void, local_store::WriteFailure> save(std::chrono::milliseconds wait);
  // Reads the pids afresh; watched entries of other pids are forgotten when `replace`.
  void refresh_processes(const std::vector<std::uint32_t>& pids, bool replace);
  bool storage_problem() const { return persist_error || store_error; }
};

}  // namespace corvane::services
