/*
 * Plays the browser's part in sign-in tests by recording requests and handing back results on
 * demand. An accepted open adds one entry to requests_ and one to live_ at the same index, and the
 * flag stays true until cancel or finish clears it. Both vectors change together under mutex_,
 * while stored callbacks are copied out and run after it is released.
 */
#include "tests/support/fake_browser.hpp"

#include "platform/runtime/runtime.hpp"

namespace corvane::auth::browser {

namespace rt = corvane::runtime;

rt::Task<std::expected<void, std::string>> FakeBrowserSession::open(BrowserRequest request) {
  std::lock_guard lock(mutex_);
  // The sentence is copied, not used up, so opens keep failing until fail_open(nullopt), and a
  // refused request is not recorded.
  if (fail_) co_return std::unexpected(*fail_);
  requests_.push_back(std::move(request));
  live_.push_back(true);
  co_return std::expected<void, std::string>{};
}

void FakeBrowserSession::cancel(std::uint64_t attempt) {
  std::lock_guard lock(mutex_);
  cancels_.push_back(attempt);
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    // Only the flag is cleared; erasing the entry would drop it from opened_urls and
    // opened_attempts.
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
    // Newest first: with attempts 1, 2, 1 opened, finish for 1 settles index 2, and a repeat
    // returns false there without falling back to index 0.
    for (std::size_t i = requests_.size(); i-- > 0;) {
      if (attempt && requests_[i].attempt != *attempt) continue;
      if (!live_[i]) return false;
      live_[i] = false;
      complete = requests_[i].complete;
      break;
    }
  }
  if (!complete) return false;
  // Called outside the lock because the callback may call back into this session, and std::mutex
  // cannot be locked again by its owner.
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
