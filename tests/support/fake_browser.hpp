// A scripted browser bridge for the account tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native-core/auth/browser_sign_in.hpp"

namespace corvane::auth::browser {

// A browser bridge for tests: records what it was asked, opens or refuses as scripted, and can
// play the browser's result back through the request's `complete`.
class FakeBrowserSession final : public BrowserSession {
 public:
  runtime::Task<std::expected<void, std::string>> open(BrowserRequest request) override;
  void cancel(std::uint64_t attempt) override;

  // The next opens fail with this sentence (nullopt: they succeed).
  void fail_open(std::optional<std::string> error);
  // Calls `complete` of the request opened for `attempt` (the latest one opened when absent);
  // false when there is none or it was cancelled or completed already.
  bool finish(BrowserResult result, std::optional<std::uint64_t> attempt = std::nullopt);

  std::vector<std::string> opened_urls() const;
  std::vector<std::uint64_t> opened_attempts() const;
  std::vector<std::uint64_t> cancels() const;
  // is_current of the latest request, asked now.
  bool latest_is_current() const;
  void set_callback_registered(bool registered) { registered_ = registered; }
  bool callback_registered() const override { return registered_; }

 private:
  mutable std::mutex mutex_;
  std::vector<BrowserRequest> requests_;
  std::vector<bool> live_;
  std::vector<std::uint64_t> cancels_;
  std::optional<std::string> fail_;
  std::atomic<bool> registered_{true};
};

}  // namespace corvane::auth::browser
