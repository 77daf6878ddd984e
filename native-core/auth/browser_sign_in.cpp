/*
 * Shows the sign-in page in the desktop browser and tracks which attempt is waiting for its
 * result. An attempt is checked for being current both before and after the page opens, and only
 * then becomes the active request. From there either cancel drops it silently or complete_active
 * hands it a result, whichever takes it out of the mutex-guarded state first.
 */
#include "native-core/auth/browser_sign_in.hpp"

#include "platform/desktop/browser.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::auth::browser {

namespace rt = corvane::runtime;

struct DesktopBrowserSession::State {
  Opener opener;
  std::mutex mutex;
  std::optional<BrowserRequest> active;  // at most one browser session at a time
  // Atomic because it is read and written without the mutex; it is independent of the active
  // request.
  std::atomic<bool> registered{true};
};

DesktopBrowserSession::DesktopBrowserSession(Opener opener) : state_(std::make_shared<State>()) {
  state_->opener = opener
                       ? std::move(opener)
                       : Opener([](std::string_view url) { return desktop::open_in_browser(url); });
}

namespace {

rt::Task<std::expected<void, std::string>> open_desktop(
    std::shared_ptr<DesktopBrowserSession::State> state, BrowserRequest request) {
  // An attempt cancelled or replaced before its page opened opens nothing.
  if (!request.is_current || !request.is_current()) {
    co_return std::unexpected(std::string(kCanceled));
  }
  {
    std::lock_guard lock(state->mutex);
    state->active.reset();  // a newer attempt replaces the page of an older one
  }
  // Opening spawns a process; keep it off the workers.
  auto job = rt::blocking([state, url = request.url] { return state->opener(url); });
  std::expected<void, std::string> opened = co_await std::move(job);
  // Asked again because the account can move on during the await, when the mutex is not held.
  // Storing a stale request would let a later result reach an attempt that is over.
  if (!request.is_current || !request.is_current()) {
    co_return std::unexpected(std::string(kCanceled));
  }
  if (!opened) co_return std::unexpected(std::string(kOpenFailed));
  std::lock_guard lock(state->mutex);
  state->active = std::move(request);
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<std::expected<void, std::string>> DesktopBrowserSession::open(BrowserRequest request) {
  return open_desktop(state_, std::move(request));
}

void DesktopBrowserSession::cancel(std::uint64_t attempt) {
  std::lock_guard lock(state_->mutex);
  // The attempt number must match, so a late cancel for an older attempt leaves a newer request in
  // place.
  if (state_->active && state_->active->attempt == attempt) state_->active.reset();
}

bool DesktopBrowserSession::complete_active(BrowserResult result) {
  std::optional<BrowserRequest> request;
  {
    std::lock_guard lock(state_->mutex);
    // Emptied under the lock but completed after it is released, so the callback can re-enter the
    // session and cannot be called twice.
    request.swap(state_->active);
  }
  if (!request) return false;
  if (request->complete) request->complete(std::move(result));
  return true;
}

std::optional<std::uint64_t> DesktopBrowserSession::active_attempt() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->active) return std::nullopt;
  return state_->active->attempt;
}

}  // namespace corvane::auth::browser

namespace corvane::auth::browser {

void DesktopBrowserSession::set_callback_registered(bool registered) {
  state_->registered.store(registered);
}

bool DesktopBrowserSession::callback_registered() const {
  return state_->registered.load();
}

}  // namespace corvane::auth::browser
