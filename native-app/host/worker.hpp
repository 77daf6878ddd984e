// The host's worker: the state of the one task that runs every slow request, and its steps.
// Owned by that task alone, so its own fields need no lock. Only the host's sources include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "native-app/host/core.hpp"
#include "native-app/host/projections.hpp"
#include "platform/runtime/hold.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/watch.hpp"

namespace corvane::artwork {
class ArtworkClient;
}
namespace corvane::startup {
class Controller;
}

namespace corvane::host {

// The signed-in account as the worker last projected it; also the stage loads' key.
struct Identity {
  std::string user;
  std::optional<std::string> game;
  auto operator<=>(const Identity&) const = default;
  bool operator==(const Identity&) const = default;
};

struct StageInFlight {
  Identity key;
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
};

// The companion catalogue shared by the artwork loads, behind its own asynchronous lock.
struct ArtworkCatalogState;

using Outcome = std::expected<void, std::string>;

// The names the next presentation lookup asks for: wanted names (in order) without a cached
// presentation, those never looked up before the ones that were looked up without being cached
// (so these cannot starve the others), at most 64.
std::vector<std::string> presentation_lookups(const std::vector<std::string>& wanted,
                                              const PresentationCache& cache,
                                              const std::set<std::string, std::less<>>& uncached);

class Worker {
 public:
  Worker(std::shared_ptr<Core> core, runtime::Receiver<Command> commands,
         runtime::Receiver<Command> control, std::shared_ptr<runtime::Notify> bell,
         LaneSender command_sender, std::shared_ptr<startup::Controller> startup,
         runtime::WatchSender<bool> session_active);
  ~Worker();

  // One command to completion; false when the loop ends after it.
  runtime::Task<bool> serve(Command command);

  // Actions (worker.cpp).
  runtime::Task<void> handle(model::HostAction action, std::uint64_t generation);
  runtime::Task<void> startup_steps();
  // On the first run, turns the login item on; the model shows its state either way.
  void first_run_login_item();
  runtime::Task<void> resume();
  void finish_tracking_control(std::expected<services::ServicesSnapshot, std::string> result);
  runtime::Task<void> correct(model::HostAction::CorrectRecognition correction,
                              std::uint64_t generation);
  void set_open_at_login(bool enabled);
  void store_theme(model::HostAction::SetTheme theme);
  void store_language(model::Language language);
  void complete_introduction();
  runtime::Task<void> submit_feedback(model::HostAction::SubmitFeedback report,
                                      std::uint64_t generation);
  runtime::Task<void> account_action(model::HostAction action, std::uint64_t generation);
  runtime::Task<void> refresh_connection();
  // Returns once the start has settled (see PreviewHost::Options::backend_after_first_frame).
  runtime::Task<void> start_settles();
  void merge_artwork(Command::ArtworkBatch batch);

  // Account projection (account_projection.cpp).
  bool apply_account_if_generation(const auth::AccountSnapshot& snapshot, std::uint64_t generation);
  void read_account();
  Outcome apply_account_result(std::expected<auth::AccountSnapshot, std::string> result,
                               std::optional<std::string> pending_email, std::uint64_t generation);
  void finish_account_operation(std::uint64_t generation, Outcome result);
  void apply_interruption_result(Command::AccountResult result);
  void restoration_failed(const std::string& message, std::uint64_t generation);

  // Local refresh (local_refresh.cpp).
  runtime::Task<void> refresh_local_for_generation(std::uint64_t generation);
  runtime::Task<void> refresh_presentation_cache(std::uint64_t generation,
                                                 std::optional<model::Discovery> kept,
                                                 std::vector<std::string> wanted, bool prune);

  // Stage loads (stage_loading.cpp).
  runtime::Task<void> refresh_stage(bool force);
  runtime::Task<void> stage_workouts(std::uint64_t sequence);
  runtime::Task<void> queue_stage_workouts(std::uint64_t sequence);
  runtime::Task<void> refresh_leaderboard(std::uint8_t metric);
  runtime::Task<void> refresh_workouts(std::optional<std::uint64_t> cursor, bool older);
  void retry_stage_after(runtime::Duration delay);

  // Artwork (artwork_loading.cpp).
  void load_board_artwork();

  bool update_if_generation(std::uint64_t generation,
                            const std::function<void(model::AppModel&)>& edit) {
    return core->write_if(generation, edit);
  }
  bool update(const std::function<void(model::AppModel&)>& edit) { return core->write(edit); }
  bool visible() const { return core->window_visible.load(std::memory_order_acquire); }
  std::uint64_t now_ms() const { return core->clock->wall_ms(); }

  std::shared_ptr<Core> core;
  runtime::Receiver<Command> commands;
  runtime::Receiver<Command> control;
  std::shared_ptr<runtime::Notify> bell;
  LaneSender command_sender;
  std::shared_ptr<startup::Controller> startup;
  runtime::WatchSender<bool> session_active;

  std::optional<Identity> account_identity;
  std::uint64_t identity_generation = 0;
  std::optional<std::string> pending_email;

  bool history_wanted = false;
  PresentationCache presentations;
  // Wanted names looked up without a presentation to cache; asked again after the others.
  std::set<std::string, std::less<>> uncached;

  std::map<Identity, common::MonoInstant> stage_admissions;
  std::uint8_t stage_retries = 0;
  std::uint64_t stage_sequence = 0;
  std::optional<StageInFlight> stage_in_flight;
  std::shared_ptr<std::atomic<bool>> retry_pending = std::make_shared<std::atomic<bool>>(false);

  // Set while the backend requests wait for the start to settle.
  std::optional<runtime::Hold> start_hold;
  // The start-up's login item waits for the shell to say the start runs.
  bool login_item_held = false;

  std::shared_ptr<artwork::ArtworkClient> artwork_client;
  std::shared_ptr<ArtworkCatalogState> artwork_catalog;
  std::uint64_t artwork_generation = 0;
};

}  // namespace corvane::host
