// Fakes of the desktop layer for tests where it is not the subject: a workspace whose frontmost
// and regular applications the test sets, and a signature reader that answers what it is told
// and counts its reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/desktop/code_signature.hpp"
#include "platform/desktop/foreground.hpp"

namespace corvane::test {

class FakeWorkspace final : public desktop::Workspace {
 public:
  std::optional<std::uint32_t> foreground_pid() override {
    std::lock_guard lock(mutex_);
    return foreground_;
  }
  std::vector<std::uint32_t> regular_application_pids() override {
    std::lock_guard lock(mutex_);
    return regular_;
  }
  void set(std::optional<std::uint32_t> foreground, std::vector<std::uint32_t> regular) {
    std::lock_guard lock(mutex_);
    foreground_ = foreground;
    regular_ = std::move(regular);
  }

 private:
  std::mutex mutex_;
  std::optional<std::uint32_t> foreground_;
  std::vector<std::uint32_t> regular_;
};

class CountingSignatureReader final : public desktop::SignatureReader {
 public:
  std::optional<desktop::SignatureFacts> read(const std::filesystem::path& bundle) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    auto it = facts_.find(bundle);
    if (it == facts_.end()) return std::nullopt;
    return it->second;
  }
  void sign(const std::filesystem::path& bundle, desktop::SignatureFacts facts) {
    std::lock_guard lock(mutex_);
    facts_[bundle] = std::move(facts);
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, desktop::SignatureFacts> facts_;
  int reads_ = 0;
};

}  // namespace corvane::test
