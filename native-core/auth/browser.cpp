/*
 * Opens a sign-in page through an injected opener and keeps the request, so that a result learnt
 * later can reach its callback. The desktop session holds the request in mutex-guarded shared
 * state: open stores it once the page has opened, and cancel or complete_active takes it out. The
 * fake session opens nothing; it records requests and cancels, and its caller decides when and how
 * an attempt ends.
 */
#include "native-core/auth/browser.hpp"

#include "platform/desktop/browser.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::auth::browser {

namespace rt = corvane::runtime;

struct DesktopBrowserSession::State {
  Opener opener;
  std::mutex mutex;
  std::optional<BrowserRequest> active;  // at most one browser session at a time
};

DesktopBrowserSession::DesktopBrowserSession(Opener opener) : state_(std::make_shared<State>()) {
  state_->opener = opener ? std::move(opener) : Opener([](std::string_view url) {
    return desktop::open_in_browser(url);
  });
}

namespace {

// The state comes in as a shared pointer, so this coroutine and its blocking job can finish after
// the session object is gone.
rt::Task<std::expected<void, std::string>> open_desktop(
    std::shared_ptr<DesktopBrowserSession::State> state, BrowserRequest request) {
  if (request.is_current && request.is_current()) {
    std::lock_guard lock(state->mutex);
    state->active.reset();  // a newer attempt replaces the page of an older one
  }
  // Opening spawns a process; keep it off the workers.
  auto job = rt::blocking([state, url = request.url] { return state->opener(url); });
  std::expected<void, std::string> opened = co_await std::move(job);
  // The attempt may have ended while the opener ran. This test comes before the opener's own
  // error, so a stale attempt reports cancellation even when opening failed too.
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
  if (state_->active && state_->active->attempt == attempt) state_->active.reset();
}

bool DesktopBrowserSession::complete_active(BrowserResult result) {
  std::optional<BrowserRequest> request;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the request out under the lock makes a second call find nothing, so one request is
    // never completed twice.
    request.swap(state_->active);
  }
  if (!request) return false;
  // Runs with the mutex released, so the callback may call back into this session without
  // deadlocking.
  if (request->complete) request->complete(std::move(result));
  return true;
}

std::optional<std::uint64_t> DesktopBrowserSession::active_attempt() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->active) return std::nullopt;
  return state_->active->attempt;
}

// FakeBrowserSession

rt::Task<std::expected<void, std::string>> FakeBrowserSession::open(BrowserRequest request) {
  std::lock_guard lock(mutex_);
  // A scripted failure returns before anything is recorded, so opened_urls and opened_attempts
  // leave that request out.
  if (fail_) co_return std::unexpected(*fail_);
  requests_.push_back(std::move(request));
  // Kept index for index with requests_; false once that request was cancelled or finished.
  live_.push_back(true);
  co_return std::expected<void, std::string>{};
}

void FakeBrowserSession::cancel(std::uint64_t attempt) {
  std::lock_guard lock(mutex_);
  cancels_.push_back(attempt);
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].attempt == attempt) live_[i] = false;
  }
}

void FakeBrowserSession::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}

bool FakeBrowserSession::finish(BrowserResult result, std::optional<std::uint64_t> attempt) {
  std::function<void(BrowserResult)> complete;
  {
    std::lock_guard lock(mutex_);
    // Searches newest first; without an attempt the latest request is taken. If the match has
    // already ended the answer is false, and older requests are not tried.
    for (std::size_t i = requests_.size(); i-- > 0;) {
      if (attempt && requests_[i].attempt != *attempt) continue;
      if (!live_[i]) return false;
      live_[i] = false;
      complete = requests_[i].complete;
      break;
    }
  }
  if (!complete) return false;
  complete(std::move(result));
  return true;
}

std::vector<std::string> FakeBrowserSession::opened_urls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.url);
  return out;
}

std::vector<std::uint64_t> FakeBrowserSession::opened_attempts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& r : requests_) out.push_back(r.attempt);
  return out;
}

std::vector<std::uint64_t> FakeBrowserSession::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

bool FakeBrowserSession::latest_is_current() const {
  std::function<bool()> is_current;
  {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return false;
    is_current = requests_.back().is_current;
  }
  return is_current && is_current();
}

}  // namespace corvane::auth::browser
