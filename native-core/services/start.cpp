// Start-up of the hub: takes the history lock, opens the local store, starts the account service
// and recognition, and spawns the tasks that supervise them.
#include <utility>

#include "native-core/backend/operations.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/services/inner.hpp"
#include "native-core/services/native_services.hpp"
#include "native-core/services/supervisors.hpp"
#include "native-core/storage/local_store.hpp"
#include "native-core/storage/sqlite.hpp"
#include "platform/runtime/common_clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::services {

namespace rt = corvane::runtime;

namespace {

// Without a workspace source there is no foreground process to report, so the result is empty.
std::optional<std::uint32_t> frontmost_pid(const application_metadata::Sources& sources) {
  if (!sources.workspace) return std::nullopt;
  return sources.workspace->foreground_pid();
}

}  // namespace

// Takes the history lock first and hands it to the overload below, so a lock that can't be had
// ends the start before the store or the account service is touched.
std::expected<NativeServices, std::string> NativeServices::start(std::filesystem::path data_dir,
                                                                 rt::Runtime& runtime,
                                                                 ServicesOptions options,
                                                                 Wiring wiring) {
  auto lock = session_core::HistoryLock::acquire(data_dir / session_core::kHistoryLockFile);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return start(std::move(*lock), std::move(data_dir), runtime, options, std::move(wiring));
}

std::expected<NativeServices, std::string> NativeServices::start(session_core::HistoryLock history,
                                                                 std::filesystem::path data_dir,
                                                                 rt::Runtime& runtime,
                                                                 ServicesOptions options,
                                                                 Wiring wiring) {
  // Telemetry needs all three: with the network option off, it stays off even if the telemetry
  // option and the wiring both allow it.
  operations::start(runtime, options.network && options.telemetry && wiring.telemetry);

  auto clock = wiring.clock ? wiring.clock : rt::common_clock(runtime);
  // What a start cut off at its exit left of a store's creation goes: with the history held, no
  // other companion runs on this folder, and nothing of this one has begun to create.
  sqlite::remove_abandoned_creations(data_dir);
  auto store = local_store::LocalStore::open(data_dir, clock->wall_ms());

  // Stays a default engine if the history can't be read. The start goes on, and the error travels
  // to the companion in store_error.
  session_core::SessionEngine engine;
  std::optional<std::string> store_error;
  // Inside this if and its else, history is the loaded result and hides the lock parameter of the
  // same name; the lock is moved into the parts further down.
  if (auto history = store->history()) {
    engine = session_core::SessionEngine::with_history(std::move(*history));
  } else {
    store_error = std::move(history.error());
  }

  // The senders are shared because the companion signals through them, while the receivers go to
  // the network loop and the supervisors spawned at the end.
  auto [trigger_tx, trigger_rx] = rt::watch(Signal{});
  auto upload_trigger = std::make_shared<rt::WatchSender<Signal>>(std::move(trigger_tx));
  auto changes = std::make_shared<rt::WatchSender<Signal>>(rt::watch(Signal{}).first);
  auto [supervision_tx, supervision_rx] = rt::watch(false);
  auto supervision = std::make_shared<rt::WatchSender<bool>>(std::move(supervision_tx));

  auth::AuthHandle account = wiring.auth(runtime);

  auto sources = wiring.sources;
  auto table = sources->process_table();
  // The account service is already running here, so it has to be shut down before returning. This
  // is the one error this overload itself returns.
  if (!table) {
    account.shutdown();
    return std::unexpected(kProcessObservationPrefix + table.error());
  }

  Companion::Parts parts;
  parts.probes.clock = clock;
  // Looks the process up anew on each call, so a pid the table can't resolve gives no identity.
  parts.probes.process = [table = *table](std::uint32_t pid) -> std::optional<ProcessIdentity> {
    auto info = table->process(pid);
    if (!info) return std::nullopt;
    return application_metadata::process_identity(*info);
  };
  parts.probes.foreground_pid = [sources] { return frontmost_pid(*sources); };
  // The same path goes to the classification handle and, at the end, to the catalog, so both work
  // on one database.
  const auto database = data_dir / "recognition.sqlite";
  classification::ClassificationHandle::Options recognition;
  recognition.sources = sources;
  recognition.clock = clock;
  recognition.home = wiring.home;
  auto classification = classification::ClassificationHandle::create(database, recognition);
  // Captures a clone because the original handle is moved into Inner below. Without a title
  // function in the wiring, the probe stays unset.
  if (wiring.title) {
    parts.probes.title = [title = std::move(wiring.title), handle = classification.clone()](
                             const ProcessIdentity& p) { return title(handle, p); };
  }
  parts.store = store;
  parts.engine = std::move(engine);
  parts.store_error = std::move(store_error);
  // Only the failure is kept from this load. It is passed on as load_error and does not stop the
  // start.
  if (auto probe = automatic::Automatic::load(*store); !probe) {
    parts.load_error = std::move(probe.error());
  }
  parts.upload_trigger = upload_trigger;
  parts.changes = changes;
  parts.supervision = supervision;
  // Hands the lock to the companion, so that it isn't tied to this call's parameter and given up
  // on return.
  parts.history_lock = std::move(history);
  parts.last_write_wait = wiring.last_write_wait;
  Companion companion = Companion::create(std::move(parts));

  auto scan_request = std::make_shared<rt::WatchSender<Signal>>(rt::watch(Signal{}).first);
  // Inner gets the same changes sender that the companion's parts received, so both signal on one
  // channel.
  auto inner = std::make_shared<Inner>(std::move(account), runtime, std::move(classification),
                                       changes, scan_request, std::move(companion), options);
  // These hooks are filled in before the supervisors and the network loop are spawned, so no task
  // started here finds them half set.
  inner->api = std::move(wiring.api);
  inner->sources = sources;
  inner->scan = std::move(wiring.scan);
  inner->refresh_libraries = std::move(wiring.refresh_libraries);
  inner->correct = std::move(wiring.correct);
  inner->foreground = std::move(wiring.foreground);
  inner->foreground_pid = [sources] { return frontmost_pid(*sources); };
  inner->recognition_hold = std::move(wiring.recognition_hold);
  NativeServices hub(inner);

  // Persists before the supervisors exist. The guard ends with this statement, so it is not held
  // while they are spawned; if the lock can't be had, the step is skipped.
  if (auto c = inner->companion.lock()) (**c).persist();

  spawn_supervisors(hub, std::move(supervision_rx), wiring.catalog(database, options.network));
  // With the network option off, no upload loop is started. The hub owns the task when there is
  // one.
  if (options.network) hub.own_task(runtime.spawn(network_loop(hub, std::move(trigger_rx))));
  return hub;
}

}  // namespace corvane::services
