/*
 * Carries the account's requests to the backend transport and its saved-session work to the
 * blocking pool, so slow credential store calls do not hold up the tasks of the runtime. Each
 * NativeIo operation looks at the enabled flag before anything else. When it is off, request and
 * write fail with a fixed message, while read, clear and readiness succeed with nothing to report.
 */
#include "native-core/auth/io.hpp"

#include <exception>

#include "platform/runtime/runtime.hpp"

namespace corvane::auth {

namespace rt = corvane::runtime;

namespace vault {

namespace {

// Awaits a blocking-pool job; a job that throws is a failed vault task. An abort of the waiting
// task is not a failure of the job and travels on.
template <class R, class F>
rt::Task<std::expected<R, std::string>> on_blocking_pool(F work) {
  // The work is moved into the job, so the caller's copy need not outlive the wait.
  rt::Task<std::expected<R, std::string>> job = rt::blocking(std::move(work));
  try {
    std::expected<R, std::string> result = co_await std::move(job);
    co_return result;
  } catch (const std::exception& e) {
    // Rethrowing lets the abort unwind the waiting task. Swallowed here, it would be reported as a
    // failed vault task and the task would carry on.
    if (rt::is_abort(e)) throw;
  } catch (...) {
  }
  // Reached only after the job threw something other than an abort. An error the job returned has
  // already left above with its own text.
  co_return std::unexpected(std::string(kTaskFailed));
}

}  // namespace

rt::Task<std::expected<std::optional<SavedSession>, std::string>> read(StoreOpener open,
                                                                      std::uint8_t variant) {
  // The opener is captured by value because the job runs later, when this function has returned.
  // The function is no coroutine itself; it hands back the task made by the helper.
  auto work = [open = std::move(open), variant] { return read_blocking(open, variant); };
  return on_blocking_pool<std::optional<SavedSession>>(std::move(work));
}

rt::Task<std::expected<void, std::string>> write(StoreOpener open, SavedSession session,
                                                 std::uint8_t variant) {
  auto work = [open = std::move(open), session = std::move(session), variant] {
    return write_blocking(open, session, variant);
  };
  return on_blocking_pool<void>(std::move(work));
}

rt::Task<std::expected<void, std::string>> clear(StoreOpener open, std::uint8_t variant) {
  auto work = [open = std::move(open), variant] { return clear_blocking(open, variant); };
  return on_blocking_pool<void>(std::move(work));
}

}  // namespace vault

NativeIo::NativeIo(bool enabled, std::uint8_t vault_variant)
    : NativeIo(enabled, vault_variant, nullptr, vault::system_store()) {}

// An empty opener falls back to the system store, so the vault calls need no check of their own. A
// null client is kept as null and sorted out at each call.
NativeIo::NativeIo(bool enabled, std::uint8_t vault_variant,
                   std::shared_ptr<const http::Client> client, vault::StoreOpener store)
    : enabled_(enabled),
      vault_variant_(vault_variant),
      client_(std::move(client)),
      store_(store ? std::move(store) : vault::system_store()) {}

rt::Task<IoResult<transport::Response>> NativeIo::request(transport::Route route,
                                                          std::optional<std::string> credential,
                                                          std::optional<std::string> body) {
  if (!enabled_) co_return std::unexpected(std::string(kNetworkDisabled));
  // A null client selects the overload without one, which uses the shared client.
  if (client_) {
    auto sent = transport::request(client_, std::move(route), std::move(credential),
                                   std::move(body));
    co_return co_await std::move(sent);
  }
  auto sent = transport::request(std::move(route), std::move(credential), std::move(body));
  co_return co_await std::move(sent);
}

rt::Task<IoResult<std::optional<SavedSession>>> NativeIo::read() {
  // Switched off, this looks the same as an empty store, so callers need no special case for it.
  if (!enabled_) co_return std::optional<SavedSession>{};
  auto job = vault::read(store_, vault_variant_);
  co_return co_await std::move(job);
}

rt::Task<IoResult<void>> NativeIo::write(SavedSession session) {
  // Unlike read and clear, this has to fail: reporting success would let the caller believe the
  // session had been saved.
  if (!enabled_) co_return std::unexpected(std::string(kStorageDisabled));
  auto job = vault::write(store_, std::move(session), vault_variant_);
  co_return co_await std::move(job);
}

rt::Task<IoResult<void>> NativeIo::clear() {
  // Nothing can have been written through this port while it is off, so clearing has nothing to do
  // and succeeds.
  if (!enabled_) co_return IoResult<void>{};
  auto job = vault::clear(store_, vault_variant_);
  co_return co_await std::move(job);
}

rt::Task<IoResult<std::optional<backend::DesktopAuth>>> NativeIo::readiness() {
  if (!enabled_) co_return std::optional<backend::DesktopAuth>{};
  // The empty error is only a starting value; both branches below overwrite it before it is read.
  std::expected<backend::AppConfig, std::string> config = std::unexpected(std::string());
  if (client_) {
    auto fetch = backend::fetch_config(client_);
    config = co_await std::move(fetch);
  } else {
    auto fetch = backend::fetch_config();
    config = co_await std::move(fetch);
  }
  if (!config) co_return std::unexpected(std::move(config.error()));
  // A configuration without the desktop record is a success holding nullopt, distinct from a
  // failed fetch, which returned its error above.
  co_return std::move(config->desktop_auth);
}

}  // namespace corvane::auth
