// The companion's own start: this machine's processes, workspace, launcher libraries and
// backend, the account service with the browser bridge.
#include "native-core/recognition/catalog/maintain.hpp"
#include "native-core/recognition/metadata/app_presentation.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/pass/foreground_events.hpp"
#include "native-core/services/inner.hpp"
#include "native-core/services/native_services.hpp"

namespace corvane::services {

std::expected<NativeServices, std::string> NativeServices::start_with_browser(
    session_core::HistoryLock history, std::filesystem::path data_dir, runtime::Runtime& runtime,
    std::uint32_t options, std::shared_ptr<auth::browser::BrowserSession> browser,
    std::optional<runtime::Hold> restore_hold, std::optional<runtime::Hold> recognition_hold,
    std::chrono::milliseconds last_write_wait) {
  const ServicesOptions unpacked = ServicesOptions::unpack(options);
  Wiring wiring;
  // The hold goes into the wiring apart from `restore_hold`, which the account callable below
  // keeps, so the two can be released independently.
  wiring.recognition_hold = std::move(recognition_hold);
  wiring.last_write_wait = last_write_wait;
  // The callable owns the browser session and the restore hold, so it does not depend on this
  // function's parameters when it is finally called; the runtime comes in as its argument.
  wiring.auth = [unpacked, browser = std::move(browser),
                 restore_hold = std::move(restore_hold)](runtime::Runtime& r) {
    return auth::AuthHandle::new_with_browser(r, unpacked.vault_variant, unpacked.network,
                                              unpacked.browser_callback, browser, restore_hold);
  };
  // The hub's catalogue: the maintaining task installs into it, recognition reads it.
  auto catalog = std::make_shared<game_catalog::Catalog>();
  // A new Sources object is built from the system one, so setting `catalog` on it leaves what
  // `system()` returned as it was.
  auto sources =
      std::make_shared<application_metadata::Sources>(*application_metadata::Sources::system());
  sources->catalog = catalog;
  wiring.sources = std::move(sources);
  // Adapts recognition's pair to Title: `first` is the text, `second` its source. No title stays
  // none, so the caller keeps the name it has.
  wiring.title = [](const classification::ClassificationHandle& recognition,
                    const ProcessIdentity& p) -> std::optional<Title> {
    auto titled = classification::title_for_process(recognition, p);
    if (!titled) return std::nullopt;
    return Title{std::move(titled->first), titled->second};
  };
  wiring.scan = classification::scan_kind;
  wiring.refresh_libraries = classification::refresh_libraries;
  wiring.correct = classification::correct_game;
  // Holds the same shared pointer as `sources->catalog`. With a separate object, recognition would
  // read a catalogue that this task does not install into.
  wiring.catalog = [catalog](std::filesystem::path path, bool network) {
    return game_catalog::maintain(catalog, std::move(path), network);
  };
  // Wired as a callable, not as a ready listener, because recognition_loop subscribes on the
  // blocking pool and calls it again after a subscription fails or closes.
  wiring.foreground = [] { return foreground_events::subscribe(); };
  return start(std::move(history), std::move(data_dir), runtime, unpacked, std::move(wiring));
}

runtime::Task<std::expected<std::vector<app_presentation::Presentation>, std::string>>
NativeServices::app_presentations(std::vector<std::string> names) const {
  // This is a plain function, not a coroutine, so the libraries are read at the call and not when
  // the returned task runs.
  return app_presentation::get_app_presentations(inner_->sources, std::move(names),
                                                 inner_->classification.libraries());
}

}  // namespace corvane::services
